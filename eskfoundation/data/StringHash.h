// The string hash shared by every string class, so that equal strings hash alike whatever
// their class: it looks at no more than 16 units.
#pragma once

#include <cstdint>

namespace eskfoundation::data {

// `units` are the up to 16 units taken (all of them for a length of at most 16, otherwise the
// first eight and the last eight); `length` is the length of the whole string.
inline uint32_t HashTakenUnits(const uint16_t* units, uint32_t taken, uint32_t length) {
    uint32_t h = length;
    for (uint32_t i = 0; i < taken; ++i) {
        h = h * 257u + units[i];
    }
    return h + (h << (length % 32));
}

}  // namespace eskfoundation::data
