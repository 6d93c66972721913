// The system error for ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS.
#pragma once

#include "eskfoundation/system/EskSysError.h"

namespace eskfoundation::io {

class EskFileExists : public system::EskSysError {
public:
    using system::EskSysError::EskSysError;
};

}  // namespace eskfoundation::io
