// Collects UTF-16 code units and ends as a UTF16String; its heap block is laid out so that it
// becomes the string in place, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskStringAppender.h"

namespace eskfoundation::data {
class UTF16String;
}

namespace eskfoundation::impl {

// A value that lives on the stack of the function building the text; not copied.
class UTF16Builder : public data::IEskStringAppender {
public:
    // A plain builder; a positive `reserve` makes a heap block for that many units at once.
    explicit UTF16Builder(int32_t reserve = 0);
    ~UTF16Builder() override;
    UTF16Builder(const UTF16Builder&) = delete;
    UTF16Builder& operator=(const UTF16Builder&) = delete;

    void AppendChars(const uint16_t* chars, size_t count) override;
    void AppendRange(const data::IEskString* string, const data::Range& range) override;
    // Raises EskIllegalArgument "decode failed" when the encoding does not decode all bytes.
    void AppendBytes(const void* bytes, size_t count, util::IEskEncoding* encoding) override;
    void AppendASCII(const char* chars, size_t count) override;

    // Inserts at `at` (at most Length()); beyond that raises EskOutOfRange.
    void InsertChars(int32_t at, const uint16_t* chars, size_t count);
    void InsertRange(int32_t at, const data::IEskString* string, const data::Range& range);

    // Makes room for `count` units at `at`, which the caller then fills; the length grows by
    // `count`. Out of memory raises EskOutOfMemory and keeps the previous buffer.
    void MakeRoom(int32_t count, int32_t at);

    // The text as a new string (owned reference); the builder is empty afterwards. A heap
    // block becomes the string without a copy.
    Ref<data::UTF16String> ToString();
    // ToString, handed to the current autorelease pool and returned borrowed.
    data::UTF16String* ToAutoreleasedString();

    const uint16_t* Buffer() const { return buffer_; }
    int32_t Length() const { return length_; }
    int32_t Capacity() const { return capacity_; }
    bool IsInline() const { return buffer_ == inlineArea_; }

protected:
    // For UTF16BuilderT: `inlineArea` holds `inlineCapacity` + 1 units and lives as long as
    // this object.
    UTF16Builder(uint16_t* inlineArea, uint16_t inlineCapacity) noexcept
        : buffer_(inlineArea),
          length_(0),
          capacity_(inlineCapacity),
          inlineCapacity_(inlineCapacity),
          inlineArea_(inlineArea),
          plainArea_{0} {}

private:
    void Grow(int32_t count);

    uint16_t* buffer_;
    int32_t length_;
    int32_t capacity_;
    uint16_t inlineCapacity_;
    // The inline area is the derived template's array, so that no access ever runs past the
    // end of a member array; a plain builder uses its own one-unit area.
    uint16_t* inlineArea_;
    uint16_t plainArea_[1];
};

// A builder with N units of inline room, so that short texts never touch the heap.
template <uint16_t N>
class UTF16BuilderT : public UTF16Builder {
public:
    UTF16BuilderT() noexcept : UTF16Builder(area_, N) {}

private:
    uint16_t area_[N + 1];
};

}  // namespace eskfoundation::impl
