#include "eskfoundation/util/UTF8.h"

#include <array>
#include <new>

#include "eskfoundation/impl/EskLiteral.h"

namespace eskfoundation::util {

namespace {

// Continuation bytes announced by each lead byte, looked up once per character; 0x80-0xBF in
// lead position count as single bytes.
constexpr std::array<uint8_t, 256> kContinuations = [] {
    std::array<uint8_t, 256> table{};
    for (int lead = 0; lead < 256; ++lead) {
        const int count = lead < 0xC0   ? 0
                          : lead < 0xE0 ? 1
                          : lead < 0xF0 ? 2
                          : lead < 0xF8 ? 3
                          : lead < 0xFC ? 4
                                        : 5;
        table[static_cast<size_t>(lead)] = static_cast<uint8_t>(count);
    }
    return table;
}();

// Subtracting these after shifting the raw bytes together removes the lead and continuation
// marks in one step.
const uint32_t kOffsets[6] = {0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};

}  // namespace

UTF8* UTF8::Instance() {
    // Function-local static: safe against concurrent first calls, never destroyed.
    alignas(UTF8) static unsigned char storage[sizeof(UTF8)];
    static UTF8* const instance = new (storage, StaticTag{}) UTF8();
    return instance;
}

size_t UTF8::Encode(const uint16_t* chars, size_t count, uint8_t, uint8_t* dst, size_t dstLength,
                    size_t* bytesOut) const {
    size_t i = 0;
    size_t p = 0;
    while (i < count && p < dstLength) {
        uint32_t u = chars[i];
        size_t next = i + 1;
        if (u >= 0xD800 && u <= 0xDBFF && next < count && chars[next] >= 0xDC00 &&
            chars[next] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (chars[next] - 0xDC00u);
            next = i + 2;
        }
        size_t n = u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        if (dst != nullptr) {
            if (dstLength - p < n) break;
            static const uint8_t kLeadMarks[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
            uint8_t* out = dst + p;
            out[0] = static_cast<uint8_t>((u >> (6 * (n - 1))) | kLeadMarks[n]);
            for (size_t k = 1; k < n; ++k) {
                out[k] = static_cast<uint8_t>(0x80 | ((u >> (6 * (n - 1 - k))) & 0x3F));
            }
        }
        p += n;
        i = next;
    }
    *bytesOut = p;
    return i;
}

size_t UTF8::Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                    size_t* unitsOut) const {
    size_t u = 0;
    size_t q = 0;
    size_t remaining = count;
    while (remaining > 0 && u < dstLength) {
        size_t lead = q;
        size_t t = kContinuations[bytes[q]];
        if (t > remaining - 1) break;
        remaining -= t + 1;
        uint32_t v = bytes[q++];
        for (size_t k = 0; k < t; ++k) {
            v = (v << 6) + bytes[q++];
        }
        v -= kOffsets[t];
        // Five- and six-byte forms lie above 0x10FFFF by design, but their accumulation wraps
        // in 32 bits and could land on any value; they always stand for U+FFFD.
        if (t >= 4) v = 0xFFFFFFFF;
        if (v <= 0xFFFF) {
            if (dst != nullptr) dst[u] = static_cast<uint16_t>(v);
            u += 1;
        } else if (v > 0x10FFFF) {
            if (dst != nullptr) dst[u] = 0xFFFD;
            u += 1;
        } else {
            if (dst != nullptr) {
                if (u + 2 > dstLength) {
                    q = lead;
                    break;
                }
                dst[u] = static_cast<uint16_t>(0xD800 + ((v - 0x10000) >> 10));
                dst[u + 1] = static_cast<uint16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
            }
            u += 2;
        }
    }
    *unitsOut = u;
    return q;
}

impl::EskLiteral* UTF8::Name() const { return impl::MakeLiteral("UTF-8", 5); }

}  // namespace eskfoundation::util
