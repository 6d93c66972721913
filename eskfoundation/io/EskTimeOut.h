// The exception of an operation whose time ran out; the Java bridge maps it to its own class.
#pragma once

#include "eskfoundation/base/Exceptions.h"

namespace eskfoundation::io {

class EskTimeOut : public base::EskException {
public:
    using base::EskException::EskException;
};

// EskTimeOut, formatted.
[[noreturn]] void RaiseTimeOut(const char* format, ...);

}  // namespace eskfoundation::io
