// The exception of a failed call into the Java virtual machine.
#pragma once

#include "eskfoundation/base/Exceptions.h"

namespace eskfoundation::jni {

class EskJavaError : public base::EskException {
public:
    using base::EskException::EskException;
};

// EskJavaError, formatted.
[[noreturn]] void RaiseJavaError(const char* format, ...);

}  // namespace eskfoundation::jni
