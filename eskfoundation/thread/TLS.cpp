#include "eskfoundation/thread/TLS.h"

#include <cstdint>
#include <cstdlib>

#include "eskfoundation/system/Sys.h"

namespace eskfoundation::thread {

namespace {

// The record of the thread that loads the library; never freed, disposed of at process exit.
ThreadSlots staticRecord = {nullptr, nullptr};

uint32_t slotIndex = 0;

// Runs the entry's ThreadExit until the entry is empty. A pool's ThreadExit makes its parent
// current, so every pool a thread still holds is destroyed, not only the innermost one.
void DisposeEntry(TLS::Base*& entry) {
    while (entry != nullptr) {
        TLS::Base* object = entry;
        object->ThreadExit();
        if (entry == object) {
            entry = nullptr;
        }
    }
}

void DisposeRecord(ThreadSlots* slots) {
    DisposeEntry(slots->spare);
    DisposeEntry(slots->pool);
}

// Puts a record into the calling thread's slot for as long as it lives, then gives the thread
// its own value back.
class SlotOverride {
public:
    explicit SlotOverride(ThreadSlots* record) : own_(system::SysTlsGetValue(slotIndex)) {
        system::SysTlsSetValue(slotIndex, record);
    }
    ~SlotOverride() {
        try {
            system::SysTlsSetValue(slotIndex, own_);
        } catch (...) {
            // Only reached at process exit, which must go on.
        }
    }
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    void* own_;
};

// Any thread may call exit, not only the one that loaded the library. A pool finds its record
// through the slot while it drains, so the static record stands in the exiting thread's slot
// during the disposal: otherwise the drain would destroy that thread's pools instead.
void DisposeStaticRecord() {
    try {
        SlotOverride onStaticRecord(&staticRecord);
        DisposeRecord(&staticRecord);
    } catch (...) {
        // The process is ending; an exit handler must not raise.
    }
}

// The first need of a thread that has no record yet, out of the way of the read that every
// native call makes.
ThreadSlots* NewRecord() {
    auto* slots = new ThreadSlots{nullptr, nullptr};
    try {
        system::SysTlsSetValue(slotIndex, slots);
    } catch (...) {
        delete slots;
        throw;
    }
    return slots;
}

}  // namespace

ThreadSlots* TLS::Slots() {
    if (void* value = system::SysTlsGetValue(slotIndex)) {
        return static_cast<ThreadSlots*>(value);
    }
    return NewRecord();
}

bool TLS::IsStaticRecord(const ThreadSlots* slots) noexcept { return slots == &staticRecord; }

void TLS::ThreadDetach() noexcept {
    try {
        auto* slots = static_cast<ThreadSlots*>(system::SysTlsGetValue(slotIndex));
        if (slots == &staticRecord) {
            return;
        }
        if (slots != nullptr) {
            DisposeRecord(slots);
            delete slots;
        }
        system::SysTlsSetValue(slotIndex, nullptr);
    } catch (...) {
        // An ending thread cannot report anything: abandon the record.
        try {
            system::SysTlsSetValue(slotIndex, nullptr);
        } catch (...) {
        }
    }
}

void TLS::Initialize() {
    // Registered first, so that it runs last among the library's exit handlers.
    std::atexit(&DisposeStaticRecord);
    slotIndex = system::SysTlsAlloc();
    system::SysTlsSetValue(slotIndex, &staticRecord);
    RegisterThreadExitCallback();
}

}  // namespace eskfoundation::thread
