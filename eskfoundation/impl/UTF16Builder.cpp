/*
 * Gathers UTF-16 units in an inline area or a heap block and turns them into a string. Appends are
 * inserts at the end or fill the end directly; either way MakeRoom first grows the buffer if
 * needed, opens the gap and raises the length, and the caller then writes the units. In a heap
 * block, `buffer_` points past room left for the string header, so whoever frees or reallocates
 * must step back by HeaderUnits. ToString builds the header into that room, gives the block away
 * and leaves the builder empty and reusable.
 */
#include "eskfoundation/impl/UTF16Builder.h"

#include <cstring>
#include <limits>
#include <new>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/util/IEskEncoding.h"

namespace eskfoundation::impl {

namespace {

// A zero count accepts a null pointer; a count with its top bit set is refused whatever the
// pointer is.
void CheckPair(const void* data, size_t count) {
    if (count != 0 && (static_cast<int64_t>(count) < 0 || data == nullptr)) {
        base::RaiseBadLength(static_cast<int64_t>(count), data);
    }
}

}  // namespace

UTF16Builder::UTF16Builder(int32_t reserve)
    : buffer_(plainArea_),
      length_(0),
      capacity_(0),
      inlineCapacity_(0),
      inlineArea_(plainArea_),
      plainArea_{0} {
    if (reserve > 0) {
        MakeRoom(reserve, 0);
        // MakeRoom counted the reserved units as text; resetting the length keeps only the
        // capacity.
        length_ = 0;
    }
}

UTF16Builder::~UTF16Builder() {
    if (!IsInline()) base::MemFree(buffer_ - data::UTF16String::HeaderUnits());
}

void UTF16Builder::MakeRoom(int32_t count, int32_t at) {
    // Subtracting cannot overflow, whereas length_ + count could for a large count.
    if (capacity_ - length_ < count) Grow(count);
    if (at != length_) {
        // The ranges may overlap, hence memmove: with length 5, `at` 2 and count 3, units 2 to 4
        // move to 5 to 7 and leave 2 to 4 to be filled.
        std::memmove(buffer_ + at + count, buffer_ + at,
                     static_cast<size_t>(length_ - at) * sizeof(uint16_t));
    }
    length_ += count;
}

void UTF16Builder::Grow(int32_t count) {
    const size_t header = data::UTF16String::HeaderUnits();
    // Texts are counted in 32 bits; a request beyond that can never be met.
    int64_t needed = static_cast<int64_t>(header) + length_ + count + 1;
    if (count < 0 || needed > std::numeric_limits<int32_t>::max()) base::RaiseOutOfMemory();
    // Rounds up to a multiple of 256 units. With 10 header units, an empty builder asked for 300
    // needs 311, gets 512 and ends with a capacity of 501, as the header and the final 0 are not
    // counted.
    size_t units = static_cast<size_t>((needed + 255) & ~int64_t{255});
    uint16_t* block;
    if (IsInline()) {
        block = static_cast<uint16_t*>(base::MemAllocate(units * sizeof(uint16_t)));
        std::memcpy(block + header, buffer_, static_cast<size_t>(length_) * sizeof(uint16_t));
    } else {
        block =
            static_cast<uint16_t*>(base::MemReallocate(buffer_ - header, units * sizeof(uint16_t)));
    }
    // The fields change only once the new block exists and holds the old text.
    buffer_ = block + header;
    capacity_ = static_cast<int32_t>(units - header - 1);
}

void UTF16Builder::InsertChars(int32_t at, const uint16_t* chars, size_t count) {
    // The unsigned comparison also catches a negative `at`; `at` equal to the length is valid and
    // means append.
    if (static_cast<uint32_t>(at) >= static_cast<uint32_t>(length_) + 1) {
        base::RaiseBadIndex(at, static_cast<uint64_t>(length_) + 1);
    }
    CheckPair(chars, count);
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        base::RaiseOutOfMemory();
    }
    // This may move or free the old buffer, so `chars` must not point into this builder.
    MakeRoom(static_cast<int32_t>(count), at);
    if (count != 0) std::memcpy(buffer_ + at, chars, count * sizeof(uint16_t));
}

void UTF16Builder::InsertRange(int32_t at, const data::IEskString* string,
                               const data::Range& range) {
    if (static_cast<uint32_t>(at) >= static_cast<uint32_t>(length_) + 1) {
        base::RaiseBadIndex(at, static_cast<uint64_t>(length_) + 1);
    }
    if (string == nullptr) base::RaiseNullPtr();
    // Tested here, before any room is made, so that a bad range leaves the builder as it was;
    // the string raises the same EskOutOfRange for it.
    uint64_t length = static_cast<uint64_t>(string->Length());
    if (!data::IsValidRange(range, length)) base::RaiseBadRange(range, length);
    // The cast loses nothing, since a valid range is no longer than the string's 32-bit length.
    MakeRoom(static_cast<int32_t>(range.length), at);
    string->GetChars(buffer_ + at, range);
}

void UTF16Builder::AppendChars(const uint16_t* chars, size_t count) {
    InsertChars(length_, chars, count);
}

void UTF16Builder::AppendRange(const data::IEskString* string, const data::Range& range) {
    InsertRange(length_, string, range);
}

void UTF16Builder::AppendBytes(const void* bytes, size_t count, util::IEskEncoding* encoding) {
    CheckPair(bytes, count);
    if (encoding == nullptr) base::RaiseNullPtr();
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    size_t units = encoding->DecodedLength(input, count);
    if (units > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        base::RaiseOutOfMemory();
    }
    int32_t start = length_;
    MakeRoom(static_cast<int32_t>(units), start);
    size_t produced = 0;
    size_t consumed = encoding->Decode(input, count, buffer_ + start, units, &produced);
    // Room was made for the announced length, so the length is now set to what was really
    // produced. This happens before the raise below, so units decoded up to the failure stay in
    // the builder.
    length_ = start + static_cast<int32_t>(produced);
    if (consumed < count) base::RaiseIllegalArgument("decode failed");
}

void UTF16Builder::AppendASCII(const char* chars, size_t count) {
    CheckPair(chars, count);
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        base::RaiseOutOfMemory();
    }
    int32_t start = length_;
    MakeRoom(static_cast<int32_t>(count), start);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(chars);
    uint16_t* units = buffer_ + start;
    for (size_t i = 0; i < count; ++i) {
        units[i] = bytes[i];
    }
}

Ref<data::UTF16String> UTF16Builder::ToString() {
    if (IsInline()) {
        // Inline units cannot become a string in place, so they are copied and the inline area is
        // kept for further use.
        Ref<data::UTF16String> string = data::UTF16String::Create(buffer_, length_);
        length_ = 0;
        return string;
    }
    const size_t header = data::UTF16String::HeaderUnits();
    size_t bytes = (header + static_cast<size_t>(length_) + 1) * sizeof(uint16_t);
    // With 10 header units an empty text needs only 22 bytes, which can be less than the object's
    // size with its padding.
    if (bytes < sizeof(data::UTF16String)) bytes = sizeof(data::UTF16String);
    void* block = base::MemReallocate(buffer_ - header, bytes);
    // The constructor sets the header fields and leaves the characters behind them alone; the
    // final 0 is written separately because the buffer is not kept terminated.
    data::UTF16String* string = new (block) data::UTF16String(length_);
    static_cast<uint16_t*>(block)[header + static_cast<size_t>(length_)] = 0;
    // The block now belongs to the string; without this switch the destructor would free it.
    buffer_ = inlineArea_;
    capacity_ = inlineCapacity_;
    length_ = 0;
    return Ref<data::UTF16String>(string);
}

data::UTF16String* UTF16Builder::ToAutoreleasedString() { return AutoRelease(ToString().Detach()); }

}  // namespace eskfoundation::impl
