// The handle table and CloseHandle.
#include "Handles.h"

#include <mutex>

#include "Internal.h"

namespace standin {

namespace {

constexpr unsigned kSlotCount = 1u << 16;
// Slot state word: generation in the upper 32 bits, closing in bit 31, users in bits 1 to 30,
// open in bit 0. While a handle is closing it still resolves, so that a call that comes in the
// meantime meets the object's closed state (a broken pipe) rather than an unknown handle.
constexpr uint64_t kOpen = 1;
constexpr uint64_t kUser = 2;
constexpr uint64_t kUserMask = 0x7FFFFFFEull;
constexpr uint64_t kClosing = 0x80000000ull;

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<Object*> object{nullptr};
};

Slot slots[kSlotCount];
std::mutex freeLock;
unsigned freeList[kSlotCount];
unsigned freeCount = 0;
// Slots never used yet are taken from the top; freed slots are reused, with a new generation.
unsigned nextFresh = 1;

// Handle values are multiples of 4, never null and never all bits set, as on Windows.
HANDLE MakeHandle(unsigned index, uint32_t generation) {
    const uint64_t value = ((static_cast<uint64_t>(generation) << 16) | index) << 2;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

bool SplitHandle(HANDLE handle, unsigned& index, uint32_t& generation) {
    const uint64_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 3) != 0 || (value >> 50) != 0) {
        return false;
    }
    index = static_cast<unsigned>((value >> 2) & 0xFFFF);
    generation = static_cast<uint32_t>(value >> 18);
    return index != 0 && index < kSlotCount && generation != 0;
}

// Adds a user if the slot is open with this generation.
bool Enter(unsigned index, uint32_t generation) {
    Slot& slot = slots[index];
    uint64_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if ((state >> 32) != generation || (state & kOpen) == 0 ||
            (state & kUserMask) == kUserMask) {
            return false;
        }
        if (slot.state.compare_exchange_weak(state, state + kUser, std::memory_order_acq_rel)) {
            return true;
        }
    }
}

// Drops a user; the last user of a closed slot gives the object up and frees the slot.
void Leave(unsigned index) {
    Slot& slot = slots[index];
    const uint64_t state = slot.state.fetch_sub(kUser, std::memory_order_acq_rel) - kUser;
    if ((state & (kUserMask | kOpen)) != 0) {
        return;
    }
    // Closed and unused: nobody can enter any more, as the open bit is clear.
    const uint32_t generation = static_cast<uint32_t>(state >> 32);
    uint64_t expected = state;
    const uint32_t next = generation + 1 == 0 ? 1 : generation + 1;
    if (!slot.state.compare_exchange_strong(expected, static_cast<uint64_t>(next) << 32,
                                            std::memory_order_acq_rel)) {
        return;
    }
    Object* object = slot.object.exchange(nullptr, std::memory_order_acq_rel);
    if (object != nullptr) {
        object->Unref();
    }
    std::lock_guard<std::mutex> guard(freeLock);
    freeList[freeCount++] = index;
}

}  // namespace

HANDLE InsertHandle(Object* object) {
    unsigned index = 0;
    {
        std::lock_guard<std::mutex> guard(freeLock);
        if (freeCount > 0) {
            index = freeList[--freeCount];
        } else if (nextFresh < kSlotCount) {
            index = nextFresh++;
        }
    }
    if (index == 0) {
        object->Unref();
        Fail(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    Slot& slot = slots[index];
    uint32_t generation = static_cast<uint32_t>(slot.state.load(std::memory_order_acquire) >> 32);
    if (generation == 0) {
        generation = 1;
    }
    slot.object.store(object, std::memory_order_release);
    slot.state.store((static_cast<uint64_t>(generation) << 32) | kOpen, std::memory_order_release);
    return MakeHandle(index, generation);
}

HandleRef::HandleRef(HANDLE handle) {
    unsigned index = 0;
    uint32_t generation = 0;
    if (SplitHandle(handle, index, generation) && Enter(index, generation)) {
        slot_ = index;
        object_ = slots[index].object.load(std::memory_order_acquire);
    }
}

HandleRef::~HandleRef() {
    if (object_ != nullptr) {
        Leave(slot_);
    }
}

BOOL CloseTableHandle(HANDLE handle) {
    unsigned index = 0;
    uint32_t generation = 0;
    if (!SplitHandle(handle, index, generation) || !Enter(index, generation)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Slot& slot = slots[index];
    uint64_t state = slot.state.load(std::memory_order_acquire);
    bool closedHere = false;
    while ((state >> 32) == generation && (state & kOpen) != 0 && (state & kClosing) == 0) {
        if (slot.state.compare_exchange_weak(state, state | kClosing, std::memory_order_acq_rel)) {
            closedHere = true;
            break;
        }
    }
    if (closedHere) {
        slot.object.load(std::memory_order_acquire)->OnHandleClosed();
        slot.state.fetch_and(~(kOpen | kClosing), std::memory_order_acq_rel);
    }
    Leave(index);
    return closedHere ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

}  // namespace standin
