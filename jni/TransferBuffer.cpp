/*
 * Chooses the storage once, at construction; data_ then points to it until destruction.
 */
#include "jni/TransferBuffer.h"

#include "eskfoundation/base/IEskAllocator.h"

namespace eskfoundation::jni {

TransferBuffer::TransferBuffer(jint length) : data_(inline_) {
    // A length of -1 becomes 2^64 - 1, above kInlineSize, so it reaches MemAllocate.
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(length));
    if (size > kInlineSize) {
        heap_ = base::MemAllocate(static_cast<size_t>(size));
        data_ = static_cast<uint8_t*>(heap_);
    }
}

TransferBuffer::~TransferBuffer() { base::MemFree(heap_); }

}  // namespace eskfoundation::jni
