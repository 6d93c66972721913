#include "eskfoundation/data/UTF16String.h"

#include <cstring>
#include <limits>
#include <new>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/StringHash.h"

namespace eskfoundation::data {

// The characters follow the fields directly (on this ABI the length sits in the base's tail
// padding), so the header room is measured where the compiler put them. offsetof is well
// defined for this single-inheritance class on every supported compiler; only the warning
// about non-standard-layout classes needs silencing.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
size_t UTF16String::HeaderUnits() { return offsetof(UTF16String, chars_) / sizeof(uint16_t); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

Ref<UTF16String> UTF16String::Create(const uint16_t* chars, int64_t length) {
    if (length != 0 && (length < 0 || chars == nullptr)) base::RaiseBadLength(length, chars);
    // The length is kept in 32 bits; a longer text could never be represented.
    if (length > std::numeric_limits<int32_t>::max()) base::RaiseOutOfMemory();
    size_t bytes = (HeaderUnits() + static_cast<size_t>(length) + 1) * sizeof(uint16_t);
    // The object itself must fit in the block even when its text is shorter than the padding
    // behind the first unit.
    if (bytes < sizeof(UTF16String)) bytes = sizeof(UTF16String);
    void* block = EskMemory::operator new(bytes);
    UTF16String* string = new (block) UTF16String(static_cast<int32_t>(length));
    uint16_t* units = string->chars_;
    if (length != 0) std::memcpy(units, chars, static_cast<size_t>(length) * sizeof(uint16_t));
    units[length] = 0;
    return Ref<UTF16String>(string);
}

UTF16String* UTF16String::CreateAutoreleased(const uint16_t* chars, int64_t length) {
    return AutoRelease(Create(chars, length).Detach());
}

uint32_t UTF16String::Hash() const {
    uint32_t cached = hash_.load(std::memory_order_relaxed);
    if (cached != 0) return cached;
    uint32_t length = static_cast<uint32_t>(length_);
    uint32_t h;
    if (length <= 16) {
        h = HashTakenUnits(chars_, length, length);
    } else {
        uint16_t units[16];
        std::memcpy(units, chars_, 8 * sizeof(uint16_t));
        std::memcpy(units + 8, chars_ + length - 8, 8 * sizeof(uint16_t));
        h = HashTakenUnits(units, 16, length);
    }
    hash_.store(h, std::memory_order_relaxed);
    return h;
}

UTF16String* UTF16String::Clone() const { return Retain(const_cast<UTF16String*>(this)); }

uint16_t UTF16String::CharAt(int32_t index) const {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(length_)) {
        base::RaiseBadIndex(index, static_cast<uint64_t>(length_));
    }
    return Characters()[index];
}

}  // namespace eskfoundation::data
