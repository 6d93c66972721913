#include "eskfoundation/io/EskTimeOut.h"

#include <cstdarg>

#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/util/Format.h"

namespace eskfoundation::io {

void RaiseTimeOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Ref<data::UTF16String> message;
    try {
        message = util::FormatStringV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    throw EskTimeOut(message.Get());
}

}  // namespace eskfoundation::io
