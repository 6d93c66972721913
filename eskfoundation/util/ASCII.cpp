/*
 * Converts between 16-bit units and US-ASCII bytes one for one, so a single number serves as both
 * input consumed and output produced, and a result below the count asked for marks where
 * conversion stopped.
 */
#include "eskfoundation/util/ASCII.h"

#include <new>

#include "eskfoundation/impl/EskLiteral.h"

namespace eskfoundation::util {

ASCII* ASCII::Instance() {
    // Function-local static: safe against concurrent first calls, never destroyed.
    alignas(ASCII) static unsigned char storage[sizeof(ASCII)];
    static ASCII* const instance = new (storage, StaticTag{}) ASCII();
    return instance;
}

size_t ASCII::Encode(const uint16_t* chars, size_t count, uint8_t replacement, uint8_t* dst,
                     size_t dstLength, size_t* bytesOut) const {
    size_t i = 0;
    for (; i < count; ++i) {
        uint16_t unit = chars[i];
        uint8_t byte;
        if (unit <= 0x7F) {
            byte = static_cast<uint8_t>(unit);
        } else if (replacement != 0) {
            byte = replacement;
        } else {
            // Replacement 0 means none: units 0x41, 0xE9, 0x42 then stop with 1, while replacement
            // 0x3F yields 3.
            break;
        }
        // A null dst only measures: dstLength is ignored, yet an unencodable unit still ends the
        // count.
        if (dst != nullptr) {
            if (i >= dstLength) break;
            dst[i] = byte;
        }
    }
    *bytesOut = i;
    return i;
}

size_t ASCII::Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                     size_t* unitsOut) const {
    if (dst == nullptr) {
        *unitsOut = count;
        return count;
    }
    // A short buffer truncates without an error: count 5 with dstLength 3 returns 3.
    size_t n = count < dstLength ? count : dstLength;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = bytes[i];
    }
    *unitsOut = n;
    return n;
}

impl::EskLiteral* ASCII::Name() const { return impl::MakeLiteral("US-ASCII", 8); }

}  // namespace eskfoundation::util
