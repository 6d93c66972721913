// The system error for ERROR_DISK_FULL.
#pragma once

#include "eskfoundation/system/EskSysError.h"

namespace eskfoundation::io {

class EskDiskFull : public system::EskSysError {
public:
    using system::EskSysError::EskSysError;
};

}  // namespace eskfoundation::io
