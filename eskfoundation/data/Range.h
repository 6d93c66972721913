// A run of UTF-16 code units inside a string: where it starts and how many units it holds.
#pragma once

#include <cstdint>

namespace eskfoundation::data {

// Both fields are unsigned so that a huge value is simply out of range. A range is valid for
// a string of length L when start <= L and length <= L - start.
struct Range {
    uint64_t start;
    uint64_t length;
};

// True when `range` lies inside a text of `count` units.
inline bool IsValidRange(const Range& range, uint64_t count) {
    return range.start <= count && range.length <= count - range.start;
}

}  // namespace eskfoundation::data
