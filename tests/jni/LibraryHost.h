// A test program's hold on the built library, taken as a JVM takes it: loaded by the system's
// loader, its entry points looked up by name, unloaded again. Beside it, the process-wide
// resources a load may take and an unload must give back, as the platform counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace esktest {

class LoadedLibrary {
public:
    // Loads the library at ESK_LIBRARY_PATH. Null, with the loader's message in `error`, when
    // the loader refuses it.
    static std::unique_ptr<LoadedLibrary> Load(std::string& error);

    // Unloads the library: the loader drops it from the process (no other reference holds it).
    virtual ~LoadedLibrary() = default;

    // The address of the export `name`, null when there is none.
    virtual void* Symbol(const char* name) = 0;
};

// Whether the library at ESK_LIBRARY_PATH is in the process, loaded by anyone.
bool LibraryInProcess();

// One process-wide resource: how much of it the process holds now, and by how much that may
// grow over a run of load cycles after the first few (which may fill lazy caches of the
// loader and of the C runtime).
struct ResourceMeasure {
    const char* name;
    int64_t (*measure)();
    int64_t allowedGrowth;
};

// The resources of this platform that a loaded library can take.
std::vector<ResourceMeasure> ResourceMeasures();

// Takes every thread-local slot the process has left (TLS indexes on Windows, thread-specific
// keys on POSIX) and gives them back when destroyed.
class SlotExhaustion {
public:
    SlotExhaustion();
    ~SlotExhaustion();
    SlotExhaustion(const SlotExhaustion&) = delete;
    SlotExhaustion& operator=(const SlotExhaustion&) = delete;

    size_t Taken() const { return slots_.size(); }

private:
    std::vector<uint64_t> slots_;
};

// Runs `job` on a new thread and returns once that thread has ended. On Windows the thread is
// the system's own: a std::thread of MinGW's C++ runtime (winpthreads) now and then leaves an
// event handle behind for the rest of the process, which the handle count would lay at the
// library's door.
void RunOnThreadThatEnds(const std::function<void()>& job);

// The id of this process, for names that no other process uses at the same time.
uint32_t ProcessId();

// The id of the calling thread, as WaitUntilBlockedInWait takes it.
uint64_t CurrentThreadId();

// Whether this host can tell that another thread is blocked inside a wait for a pipe: on Linux
// it reads the thread's state and system call from /proc; Windows shows no such thing to a
// program.
bool CanTellBlockedThreads();

// True once the thread `thread` sleeps in a system call that a wait for a pipe blocks in (a
// receive or a poll); false after a generous bound, or where CanTellBlockedThreads is false.
bool WaitUntilBlockedInWait(uint64_t thread);

// Who handles the real-time signal with which the library ends a thread's blocking call on
// Linux (SIGRTMAX-5): nobody (the default disposition), a function of the library loaded at
// `libraryExport` (any of its exports; null once it is unloaded), or some other address.
// Windows has no such signal: kNoSignal.
enum class InterruptHandler { kNoSignal, kDefault, kInLibrary, kElsewhere };
InterruptHandler CallInterruptHandler(const void* libraryExport);

}  // namespace esktest
