// The concrete string: a header and its UTF-16 code units in one heap block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"

namespace eskfoundation::impl {
class UTF16Builder;
}

namespace eskfoundation::data {

// Abstract base of strings that keep UTF-16; it adds no behaviour of its own.
class UTF16Base : public IEskString {};

class UTF16String : public UTF16Base {
public:
    // A new string (count 1) holding a copy of `length` units. A negative length raises
    // EskIllegalArgument "length < 0", a null `chars` with a non-zero length EskNullPtr; out of
    // memory raises EskOutOfMemory.
    static Ref<UTF16String> Create(const uint16_t* chars, int64_t length);
    // The same, handed to the current autorelease pool and returned borrowed.
    static UTF16String* CreateAutoreleased(const uint16_t* chars, int64_t length);

    uint32_t Hash() const override;
    UTF16String* Clone() const override;
    int32_t Length() const override { return length_; }
    uint16_t CharAt(int32_t index) const override;
    const uint16_t* Characters() const override { return chars_; }
    const uint16_t* DirectCharacters() const override { return chars_; }

    // Room, in 16-bit units, in front of the characters of a string's block (10 for these
    // field widths); a builder leaves it free in its heap block so that the block can become
    // the string in place.
    static size_t HeaderUnits();

private:
    friend class impl::UTF16Builder;

    explicit UTF16String(int32_t length) : length_(length), hash_(0) {}

    int32_t length_;
    // 0 until the first Hash call; written without a lock, all writers store the same value.
    mutable std::atomic<uint32_t> hash_;
    // The first of length_ + 1 units stored right behind the header in the same block.
    uint16_t chars_[1];
};

}  // namespace eskfoundation::data
