/*
 * Passes the message to the base exception and stores the domain pointer uncopied.
 */
#include "eskfoundation/system/EskSysError.h"

namespace eskfoundation::system {

EskSysError::EskSysError(const data::IEskString* message, const char* domain, int32_t code)
    : base::EskException(message), domain_(domain), code_(code) {}

}  // namespace eskfoundation::system
