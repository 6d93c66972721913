// A per-thread flag for the library's re-entry guards (fatal reports, back-trace capture), kept
// in a TLS slot of its own. `thread_local` will not do there: MinGW emulates it with a block that
// malloc hands out on a thread's first use, so a thread's first fatal report would need the very
// heap whose exhaustion it may be reporting. Reading and writing the slot take nothing from the
// heap.
#pragma once

#include <atomic>
#include <cstdint>

namespace eskfoundation::thread {

class ThreadFlag {
public:
    // Constant-initialised, so that a flag is usable from any other file's static initialiser;
    // the slot is taken on first use. Flags are statics: the list of the flags holding a slot
    // keeps their addresses.
    constexpr ThreadFlag() noexcept : slotPlusOne_(0), next_(nullptr) {}
    ThreadFlag(const ThreadFlag&) = delete;
    ThreadFlag& operator=(const ThreadFlag&) = delete;

    // The calling thread's value, false on a thread that never set it. The thread's last error
    // is left as it was, since a guard may run between a failed call and its GetLastError.
    bool IsSet() noexcept;

    // Sets the calling thread's value. False when the process has no slot to spare for the flag
    // (TlsAlloc failed), which a guard must take as "cannot tell".
    bool Set(bool value) noexcept;

    // Gives back the slots of all flags, for an unload of the library: no thread runs its code
    // any more. A flag used afterwards takes a slot anew.
    static void ReleaseAll() noexcept;

private:
    // The slot index plus one; 0 before the slot is taken.
    uint32_t Slot() noexcept;

    std::atomic<uint32_t> slotPlusOne_;
    // The flag that took its slot before this one; the list is what ReleaseAll frees.
    ThreadFlag* next_;
};

}  // namespace eskfoundation::thread
