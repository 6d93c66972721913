// The exception for a failed system call, and its access-denied group; the file groups live in
// the io namespace.
#pragma once

#include <cstdint>

#include "eskfoundation/base/Exceptions.h"

namespace eskfoundation::system {

class EskSysError : public base::EskException {
public:
    // The exception keeps its own reference to `message`; `domain` is a static text naming the
    // family of codes ("Win32" for every error of this library) and is not owned.
    EskSysError(const data::IEskString* message, const char* domain, int32_t code);

    const char* Domain() const { return domain_; }
    int32_t Code() const { return code_; }

private:
    const char* domain_;
    int32_t code_;
};

// ERROR_ACCESS_DENIED.
class EskAccessDenied : public EskSysError {
public:
    using EskSysError::EskSysError;
};

}  // namespace eskfoundation::system
