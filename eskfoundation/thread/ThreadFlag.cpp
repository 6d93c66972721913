#include "eskfoundation/thread/ThreadFlag.h"

#include <windows.h>

namespace eskfoundation::thread {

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

}  // namespace eskfoundation::thread
