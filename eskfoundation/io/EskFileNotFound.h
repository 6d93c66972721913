// The system error for ERROR_FILE_NOT_FOUND and the other codes that say a file, path or name is
// not there.
#pragma once

#include "eskfoundation/system/EskSysError.h"

namespace eskfoundation::io {

class EskFileNotFound : public system::EskSysError {
public:
    using system::EskSysError::EskSysError;
};

}  // namespace eskfoundation::io
