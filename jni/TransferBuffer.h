// The temporary byte area of the byte-array transfers: inline on the stack for up to 8192 bytes,
// one heap block for larger transfers.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace eskfoundation::jni {

class TransferBuffer {
public:
    static constexpr size_t kInlineSize = 8192;

    // An area for `length` bytes. The length is widened to an unsigned 64-bit value, so a
    // negative length is a huge request that fails with EskOutOfMemory "Out of memory".
    explicit TransferBuffer(jint length);
    // Gives the heap block back, if one was taken.
    ~TransferBuffer();

    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    uint8_t* Data() noexcept { return data_; }
    bool OnHeap() const noexcept { return heap_ != nullptr; }

private:
    uint8_t* data_;
    void* heap_ = nullptr;
    alignas(16) uint8_t inline_[kInlineSize];
};

}  // namespace eskfoundation::jni
