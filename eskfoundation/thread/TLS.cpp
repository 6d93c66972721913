#include "eskfoundation/thread/TLS.h"

#include <windows.h>

#include <cstdint>

#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/SpinLock.h"

namespace eskfoundation::thread {

namespace {

// The record of the thread that loads the library; never freed, disposed of at process exit.
ThreadSlots staticRecord = {nullptr, nullptr};

uint32_t slotIndex = 0;
bool slotTaken = false;

// A thread's own record, linked into the list of the records of live threads: an unload frees
// them, since the threads go on without ever reporting their end to the library again.
struct LiveRecord {
    // First, so that the record's ThreadSlots* and LiveRecord* are the same address.
    ThreadSlots slots;
    LiveRecord* previous;
    LiveRecord* next;
};

SpinLock liveLock;
LiveRecord* liveHead = nullptr;

void Link(LiveRecord* record) {
    SpinLock::Scope scope(liveLock);
    record->previous = nullptr;
    record->next = liveHead;
    if (liveHead != nullptr) {
        liveHead->previous = record;
    }
    liveHead = record;
}

void Unlink(LiveRecord* record) {
    SpinLock::Scope scope(liveLock);
    if (record->previous != nullptr) {
        record->previous->next = record->next;
    } else {
        liveHead = record->next;
    }
    if (record->next != nullptr) {
        record->next->previous = record->previous;
    }
}

LiveRecord* AsLiveRecord(ThreadSlots* slots) { return reinterpret_cast<LiveRecord*>(slots); }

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

// Any thread may call exit, not only the one that loaded the library; an unload disposes of
// other threads' records. A pool finds its record through the slot while it drains, so the
// record disposed of stands in the calling thread's slot meanwhile: otherwise the drain would
// destroy that thread's pools instead.
void DisposeOnThisThread(ThreadSlots* slots) noexcept {
    try {
        SlotOverride onRecord(slots);
        DisposeRecord(slots);
    } catch (...) {
        // The process is ending or the library is leaving it; neither can be stopped.
    }
}

// The first need of a thread that has no record yet, out of the way of the read that every
// native call makes.
ThreadSlots* NewRecord() {
    auto* record = new LiveRecord{{nullptr, nullptr}, nullptr, nullptr};
    try {
        system::SysTlsSetValue(slotIndex, &record->slots);
    } catch (...) {
        delete record;
        throw;
    }
    Link(record);
    return &record->slots;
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
            LiveRecord* record = AsLiveRecord(slots);
            Unlink(record);
            delete record;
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
    slotIndex = system::SysTlsAlloc();
    slotTaken = true;
    system::SysTlsSetValue(slotIndex, &staticRecord);
    RegisterThreadExitCallback();
}

void TLS::Finish(bool unloading) noexcept {
    if (!slotTaken) {
        return;
    }
    DisposeOnThisThread(&staticRecord);
    if (!unloading) {
        return;
    }
    LiveRecord* records = nullptr;
    {
        SpinLock::Scope scope(liveLock);
        records = liveHead;
        liveHead = nullptr;
    }
    while (records != nullptr) {
        LiveRecord* record = records;
        records = record->next;
        DisposeOnThisThread(&record->slots);
        delete record;
    }
    // Windows clears the slot on every thread as it frees it.
    TlsFree(slotIndex);
    slotTaken = false;
}

}  // namespace eskfoundation::thread
