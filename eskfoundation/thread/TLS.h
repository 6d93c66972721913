// The library's one thread-local slot and the per-thread record behind it.
#pragma once

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::thread {

struct ThreadSlots;

class TLS {
public:
    // A per-thread object kept in a record entry, disposed of when its thread ends (or, for
    // the loading thread's static record, at process exit).
    struct Base : IEskBase {
        virtual void ThreadExit() = 0;
    };

    // The calling thread's record, made (zero-filled) on first need. A slot failure raises
    // EskSysError, a failed allocation std::bad_alloc.
    static ThreadSlots* Slots();

    // The thread-detach step: disposes of the ending thread's record unless it is the static
    // one. Never raises: on failure the slot is cleared and the record abandoned.
    static void ThreadDetach() noexcept;

    // Static initialisation of the library: the slot, with the static record installed for the
    // calling (loading) thread. Raises the system error of TlsAlloc when no slot is left.
    static void Initialize();

    // The library's static teardown, at process exit or unload: disposes of the static record.
    // With `unloading` (the library leaves a process that goes on, so no thread runs its code
    // any more) also disposes of and frees the records of the threads still alive, and gives
    // the slot back. Never raises.
    static void Finish(bool unloading) noexcept;

    // True when `slots` is the loading thread's static record.
    static bool IsStaticRecord(const ThreadSlots* slots) noexcept;
};

// Two entries. Thread exit and process exit dispose of the spare entry first.
struct ThreadSlots {
    TLS::Base* pool;   // the thread's current autorelease pool
    TLS::Base* spare;  // unused by the library, disposed like the pool
};

// Arranges for TLS::ThreadDetach to run on every ending thread; the platform's own files
// define it.
void RegisterThreadExitCallback();

}  // namespace eskfoundation::thread
