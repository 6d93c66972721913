/*
 * Formats the message completely first, so that va_end has run before Throw leaves by exception.
 */
#include "eskfoundation/io/EskTimeOut.h"

#include <cstdarg>

namespace eskfoundation::io {

void RaiseTimeOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const base::FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskTimeOut>();
}

}  // namespace eskfoundation::io
