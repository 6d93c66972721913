/*
 * Ties a block of memory to the allocator it came from and frees it there when the last reference
 * goes. Creation checks its arguments, builds the wrapper and only then takes a reference to the
 * allocator, which the destructor gives back after the block. Comparison, hash and description
 * read the bytes in place.
 */
#include "eskfoundation/data/DataWrapper.h"

#include <cstring>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/data/IEskStringAppender.h"
#include "eskfoundation/util/Format.h"

namespace eskfoundation::data {

namespace {

constexpr uint64_t kHashedBytes = 16;
constexpr uint64_t kShownInFull = 24;

}  // namespace

Ref<DataWrapper> DataWrapper::Create(const void* bytes, int64_t length,
                                     base::IEskAllocator* allocator) {
    if (length != 0 && (length < 0 || bytes == nullptr)) base::RaiseBadLength(length, bytes);
    if (allocator == nullptr) base::RaiseNullPtr();
    DataWrapper* wrapper = new DataWrapper(static_cast<uint8_t*>(const_cast<void*>(bytes)),
                                           static_cast<uint64_t>(length), allocator);
    // Retained only once the wrapper exists: if a check or the allocation raises before this, no
    // reference to the allocator is left over.
    Retain(allocator);
    return Ref<DataWrapper>(wrapper);
}

DataWrapper* DataWrapper::CreateAutoreleased(const void* bytes, int64_t length,
                                             base::IEskAllocator* allocator) {
    return AutoRelease(Create(bytes, length, allocator).Detach());
}

DataWrapper::~DataWrapper() {
    // The allocator is released even when its Free raises.
    struct ReleaseAllocator {
        base::IEskAllocator* allocator;
        ~ReleaseAllocator() { Release(allocator); }
    } releaseAllocator{allocator_};
    // The local object's destructor runs after this call, on return or unwinding, so the allocator
    // outlives its own Free.
    allocator_->Free(bytes_);
}

bool DataWrapper::Equals(const IEskType* other) const {
    if (other == this) return true;
    const IEskData* data = dynamic_cast<const IEskData*>(other);
    if (data == nullptr || data->Length() != length_) return false;
    return length_ == 0 || std::memcmp(data->Bytes(), bytes_, length_) == 0;
}

uint32_t DataWrapper::Hash() const {
    uint64_t n = length_ < kHashedBytes ? length_ : kHashedBytes;
    uint32_t h = 0;
    for (uint64_t i = 0; i < n; ++i) {
        h = (h << 4) + bytes_[i];
        // The top four bits fold into bits 4 to 7 and are then cleared, so the next shift loses
        // nothing. Bytes 0x61, 0x62 give 0x61, then 0x610 + 0x62 = 0x672.
        uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

void DataWrapper::Describe(IEskStringAppender* appender) const {
    IEskType::Describe(appender);
    util::AppendFormat(appender, " { length = %u, bytes = 0x", static_cast<uint32_t>(length_));
    const uint8_t* b = bytes_;
    // From 24 bytes on, the head of 16 and the tail of 8 cannot overlap; at exactly 24, t is b +
    // 16.
    if (length_ >= kShownInFull) {
        static const char kEight[] = "%02x%02x%02x%02x%02x%02x%02x%02x";
        util::AppendFormat(appender, kEight, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        util::AppendFormat(appender, kEight, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        AppendCString(appender, " ... ");
        const uint8_t* t = b + length_ - 8;
        util::AppendFormat(appender, kEight, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    } else {
        for (uint64_t i = 0; i < length_; ++i) {
            util::AppendFormat(appender, "%02x", b[i]);
        }
    }
    AppendCString(appender, "}");
}

DataWrapper* DataWrapper::Clone() const { return Retain(const_cast<DataWrapper*>(this)); }

}  // namespace eskfoundation::data
