/*
 * Formats the message first, so that va_end has run before the throw leaves the function.
 */
#include "jni/EskJavaError.h"

#include <cstdarg>

namespace eskfoundation::jni {

void RaiseJavaError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const base::FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskJavaError>();
}

}  // namespace eskfoundation::jni
