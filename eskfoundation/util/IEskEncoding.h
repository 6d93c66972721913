// Conversion between UTF-16 code units and bytes. The routines work on caller buffers with
// explicit room, measure when the destination is null, report how far they got instead of
// raising, and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::impl {
class EskLiteral;
}

namespace eskfoundation::util {

class IEskEncoding : public IEskType {
public:
    // Appends the encoding's name.
    void Describe(data::IEskStringAppender* appender) const override;

    // Returns the units consumed; `bytesOut` receives the bytes written (or needed when `dst`
    // is null). A non-zero `replacement` is written for a unit that cannot be represented;
    // with 0 the conversion stops before it.
    virtual size_t Encode(const uint16_t* chars, size_t count, uint8_t replacement, uint8_t* dst,
                          size_t dstLength, size_t* bytesOut) const = 0;
    // Returns the bytes consumed; `unitsOut` receives the units written (or produced when `dst`
    // is null). `dstLength` counts units.
    virtual size_t Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                          size_t* unitsOut) const = 0;
    virtual size_t EncodedLength(const uint16_t* chars, size_t count, uint8_t replacement) const;
    virtual size_t DecodedLength(const uint8_t* bytes, size_t count) const;
    // An upper bound of the bytes for `count` code units.
    virtual size_t MaxBytes(size_t count) const = 0;
    virtual bool IsASCIICompatible() const = 0;
    virtual bool IsUnicode() const = 0;
    virtual uint32_t MaxCodePoint() const = 0;
    // The name, as a literal (borrowed, immortal).
    virtual impl::EskLiteral* Name() const = 0;
};

}  // namespace eskfoundation::util
