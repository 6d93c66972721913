// The UTF-8 encoding, the encoding of every C string the library hands out.
#pragma once

#include "eskfoundation/util/IEskEncoding.h"

namespace eskfoundation::util {

class UTF8 : public IEskEncoding {
public:
    // The one immortal instance, created at the first call (borrowed).
    static UTF8* Instance();

    // Every unit is representable: a surrogate without its partner is encoded as itself, and a
    // pair is never split by a short destination.
    size_t Encode(const uint16_t* chars, size_t count, uint8_t replacement, uint8_t* dst,
                  size_t dstLength, size_t* bytesOut) const override;
    // Lenient: continuation bytes are not checked, overlong forms and encoded surrogates decode
    // as they come, values above 0x10FFFF give U+FFFD; an incomplete sequence at the end is not
    // consumed.
    size_t Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                  size_t* unitsOut) const override;
    size_t MaxBytes(size_t count) const override { return 3 * count; }
    bool IsASCIICompatible() const override { return true; }
    bool IsUnicode() const override { return true; }
    uint32_t MaxCodePoint() const override { return 0x10FFFF; }
    impl::EskLiteral* Name() const override;

private:
    UTF8() = default;
};

}  // namespace eskfoundation::util
