#include "eskfoundation/thread/ThreadFlag.h"

#include <windows.h>

namespace eskfoundation::thread {

namespace {

// The flags holding a slot, the last one to take it first.
std::atomic<ThreadFlag*> flagsWithSlots{nullptr};

}  // namespace

uint32_t ThreadFlag::Slot() noexcept {
    uint32_t slot = slotPlusOne_.load(std::memory_order_acquire);
    if (slot != 0) {
        return slot;
    }
    const DWORD lastError = GetLastError();
    const DWORD index = TlsAlloc();
    SetLastError(lastError);
    if (index == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    // Two threads may race to take the slot; the loser gives its own back.
    if (slotPlusOne_.compare_exchange_strong(slot, index + 1, std::memory_order_acq_rel)) {
        next_ = flagsWithSlots.load(std::memory_order_relaxed);
        while (!flagsWithSlots.compare_exchange_weak(next_, this, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
        }
        return index + 1;
    }
    TlsFree(index);
    return slot;
}

bool ThreadFlag::IsSet() noexcept {
    const uint32_t slot = Slot();
    if (slot == 0) {
        return false;
    }
    const DWORD lastError = GetLastError();
    const bool set = TlsGetValue(slot - 1) != nullptr;
    SetLastError(lastError);
    return set;
}

bool ThreadFlag::Set(bool value) noexcept {
    const uint32_t slot = Slot();
    if (slot == 0) {
        return false;
    }
    const DWORD lastError = GetLastError();
    // Any non-null value marks the flag; the slot's own address is one that needs no storage.
    const BOOL stored = TlsSetValue(slot - 1, value ? this : nullptr);
    SetLastError(lastError);
    return stored != FALSE;
}

void ThreadFlag::ReleaseAll() noexcept {
    ThreadFlag* flag = flagsWithSlots.exchange(nullptr, std::memory_order_acquire);
    while (flag != nullptr) {
        const uint32_t slot = flag->slotPlusOne_.exchange(0, std::memory_order_acq_rel);
        if (slot != 0) {
            TlsFree(slot - 1);
        }
        flag = flag->next_;
    }
}

}  // namespace eskfoundation::thread
