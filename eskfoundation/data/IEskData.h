// A reference-counted, immutable run of bytes.
#pragma once

#include <cstdint>

#include "eskfoundation/util/IEskCloning.h"

namespace eskfoundation::data {

class IEskData : public util::IEskCloning {
public:
    virtual const uint8_t* Bytes() const = 0;
    virtual uint64_t Length() const = 0;
};

}  // namespace eskfoundation::data
