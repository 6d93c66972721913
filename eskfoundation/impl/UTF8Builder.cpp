/*
 * Gathers text as UTF-8 bytes in an inline area or a heap block. UTF-16 input is converted in two
 * passes, the first measuring the bytes and the second writing them into room made for exactly
 * that many. Bytes in ASCII or UTF-8 are copied unchanged, and other encodings pass through a
 * temporary UTF-16 builder.
 */
#include "eskfoundation/impl/UTF8Builder.h"

#include <cstring>
#include <limits>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/UTF8.h"

namespace eskfoundation::impl {

namespace {

void CheckPair(const void* data, size_t count) {
    if (count != 0 && (static_cast<int64_t>(count) < 0 || data == nullptr)) {
        base::RaiseBadLength(static_cast<int64_t>(count), data);
    }
}

// Texts are counted in 32 bits; a request beyond that can never be met.
int32_t CheckedCount(size_t count) {
    // Tested before the cast, as 2147483648 would become a negative int32_t.
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        base::RaiseOutOfMemory();
    }
    return static_cast<int32_t>(count);
}

}  // namespace

UTF8Builder::~UTF8Builder() {
    if (!IsInline()) base::MemFree(buffer_);
}

void UTF8Builder::MakeRoom(int32_t count) {
    if (capacity_ - length_ < count) Grow(count);
    length_ += count;
}

void UTF8Builder::Grow(int32_t count) {
    int64_t needed = static_cast<int64_t>(length_) + count;
    if (count < 0 || needed >= std::numeric_limits<int32_t>::max() - 512) {
        base::RaiseOutOfMemory();
    }
    // Rounds to a multiple of 512 strictly above the need: 511 bytes give a block of 512, while
    // 512 bytes give 1024. One byte thus remains beyond the capacity.
    size_t bytes = static_cast<size_t>((needed + 512) & ~int64_t{511});
    char* block;
    if (IsInline()) {
        block = static_cast<char*>(base::MemAllocate(bytes));
        std::memcpy(block, buffer_, static_cast<size_t>(length_));
    } else {
        block = static_cast<char*>(base::MemReallocate(buffer_, bytes));
    }
    buffer_ = block;
    capacity_ = static_cast<int32_t>(bytes - 1);
}

void UTF8Builder::AppendChars(const uint16_t* chars, size_t count) {
    CheckPair(chars, count);
    util::UTF8* utf8 = util::UTF8::Instance();
    int32_t n = CheckedCount(utf8->EncodedLength(chars, count, 0));
    int32_t start = length_;
    MakeRoom(n);
    size_t written = 0;
    utf8->Encode(chars, count, 0, reinterpret_cast<uint8_t*>(buffer_ + start),
                 static_cast<size_t>(n), &written);
}

void UTF8Builder::AppendRange(const data::IEskString* string, const data::Range& range) {
    if (string == nullptr) base::RaiseNullPtr();
    util::UTF8* utf8 = util::UTF8::Instance();
    size_t measured = 0;
    // The null `dst` makes this call only measure; it also raises for a bad range before the
    // builder changes. The second call must pass the same range and replacement, or the size would
    // not match.
    string->Encode(range, utf8, 0, nullptr, 0, &measured);
    int32_t n = CheckedCount(measured);
    int32_t start = length_;
    MakeRoom(n);
    size_t written = 0;
    string->Encode(range, utf8, 0, reinterpret_cast<uint8_t*>(buffer_ + start),
                   static_cast<size_t>(n), &written);
}

void UTF8Builder::AppendBytes(const void* bytes, size_t count, util::IEskEncoding* encoding) {
    CheckPair(bytes, count);
    if (encoding == nullptr) base::RaiseNullPtr();
    if (encoding == util::ASCII::Instance() || encoding == util::UTF8::Instance()) {
        AppendASCII(static_cast<const char*>(bytes), count);
        return;
    }
    // Up to 255 units stay on the stack. A failed decode raises from this temporary builder, so
    // none of its text reaches the present one.
    UTF16BuilderT<255> decoded;
    decoded.AppendBytes(bytes, count, encoding);
    AppendChars(decoded.Buffer(), static_cast<size_t>(decoded.Length()));
}

void UTF8Builder::AppendASCII(const char* chars, size_t count) {
    CheckPair(chars, count);
    int32_t n = CheckedCount(count);
    int32_t start = length_;
    MakeRoom(n);
    // With a count of zero `chars` may be null, which must not be passed to memcpy.
    if (n != 0) std::memcpy(buffer_ + start, chars, count);
}

}  // namespace eskfoundation::impl
