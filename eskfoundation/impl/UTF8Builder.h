// Collects UTF-8 bytes for output to byte channels (the log lines).
#pragma once

#include <cstddef>
#include <cstdint>

#include "eskfoundation/data/IEskStringAppender.h"

namespace eskfoundation::impl {

// A value that lives on the stack of the function building the text; not copied. Its text is
// read directly through Buffer() and Length(); a writer that needs a C string stores a 0 at
// index Length() first, for which one more byte is always allocated.
class UTF8Builder : public data::IEskStringAppender {
public:
    UTF8Builder() noexcept
        : buffer_(plainArea_),
          length_(0),
          capacity_(0),
          inlineCapacity_(0),
          inlineArea_(plainArea_),
          plainArea_{0} {}
    ~UTF8Builder() override;
    UTF8Builder(const UTF8Builder&) = delete;
    UTF8Builder& operator=(const UTF8Builder&) = delete;

    void AppendChars(const uint16_t* chars, size_t count) override;
    void AppendRange(const data::IEskString* string, const data::Range& range) override;
    // US-ASCII and UTF-8 bytes are copied unchanged, without validation; any other encoding
    // is decoded first and may raise EskIllegalArgument "decode failed".
    void AppendBytes(const void* bytes, size_t count, util::IEskEncoding* encoding) override;
    void AppendASCII(const char* chars, size_t count) override;

    // Room for `count` more bytes at the end, which the caller then fills; the length grows by
    // `count`. Out of memory raises EskOutOfMemory and keeps the previous buffer.
    void MakeRoom(int32_t count);

    char* Buffer() { return buffer_; }
    const char* Buffer() const { return buffer_; }
    int32_t Length() const { return length_; }
    int32_t Capacity() const { return capacity_; }
    bool IsInline() const { return buffer_ == inlineArea_; }

protected:
    // For UTF8BuilderT: `inlineArea` holds `inlineCapacity` + 1 bytes and lives as long as
    // this object.
    UTF8Builder(char* inlineArea, uint16_t inlineCapacity) noexcept
        : buffer_(inlineArea),
          length_(0),
          capacity_(inlineCapacity),
          inlineCapacity_(inlineCapacity),
          inlineArea_(inlineArea),
          plainArea_{0} {}

private:
    void Grow(int32_t count);

    char* buffer_;
    int32_t length_;
    int32_t capacity_;
    uint16_t inlineCapacity_;
    char* inlineArea_;
    char plainArea_[1];
};

// A builder with N bytes of inline room, so that short lines never touch the heap.
template <uint16_t N>
class UTF8BuilderT : public UTF8Builder {
public:
    UTF8BuilderT() noexcept : UTF8Builder(area_, N) {}

private:
    char area_[N + 1];
};

}  // namespace eskfoundation::impl
