// The US-ASCII encoding: one byte per unit, units above 0x7F not representable.
#pragma once

#include "eskfoundation/util/IEskEncoding.h"

namespace eskfoundation::util {

class ASCII : public IEskEncoding {
public:
    // The one immortal instance, created at the first call (borrowed).
    static ASCII* Instance();

    size_t Encode(const uint16_t* chars, size_t count, uint8_t replacement, uint8_t* dst,
                  size_t dstLength, size_t* bytesOut) const override;
    // Bytes 0x80 to 0xFF become U+0080 to U+00FF; nothing is rejected.
    size_t Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                  size_t* unitsOut) const override;
    size_t MaxBytes(size_t count) const override { return count; }
    bool IsASCIICompatible() const override { return true; }
    bool IsUnicode() const override { return false; }
    uint32_t MaxCodePoint() const override { return 0x7F; }
    impl::EskLiteral* Name() const override;

private:
    ASCII() = default;
};

}  // namespace eskfoundation::util
