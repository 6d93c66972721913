// The library host on Windows: LoadLibraryW and FreeLibrary, with TLS indexes, handles, heap
// blocks and threads as the process resources.
#include <windows.h>
// The snapshot declarations build on the types of windows.h.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HeapBytes.h"
#include "LibraryHost.h"

namespace esktest {

namespace {

class WindowsLibrary final : public LoadedLibrary {
public:
    explicit WindowsLibrary(HMODULE module) : module_(module) {}
    ~WindowsLibrary() override { FreeLibrary(module_); }

    void* Symbol(const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name));
    }

private:
    HMODULE module_;
};

std::wstring Wide(const char* utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

// The most a process can have, as TlsAlloc documents it.
constexpr int64_t kTlsIndexes = 1088;

int64_t TlsIndexesInUse() {
    SlotExhaustion all;
    return kTlsIndexes - static_cast<int64_t>(all.Taken());
}

// Wine's GetProcessHandleCount succeeds with a count of 0. Its handle table hands out the
// lowest free entry, so there the value of a fresh handle stands in for the count: every handle
// left behind below it raises it by one entry (4).
int64_t HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) {
        return static_cast<int64_t>(count);
    }
    static const bool reported = [] {
        std::printf(
            "Wine: GetProcessHandleCount reports 0 handles; Windows counts the open handles of "
            "the process. Counting by the value of a fresh handle instead.\n");
        return true;
    }();
    static_cast<void>(reported);
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const int64_t entries = reinterpret_cast<intptr_t>(probe) / 4;
    CloseHandle(probe);
    return entries;
}

int64_t ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const DWORD self = GetCurrentProcessId();
    int64_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) {
            ++threads;
        }
    }
    CloseHandle(snapshot);
    return threads;
}

// Keeps every module of the process but `library` loaded for good, the system DLLs the library
// imports among them, as they stay in a JVM's process. Otherwise each unload of the library
// would unload them too, and Wine's loader leaves heap behind each time a DLL such as
// advapi32.dll is loaded and unloaded (about 290 bytes a cycle for that one alone).
void PinOtherModules(HMODULE library) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot, &entry); more;
         more = Module32NextW(snapshot, &entry)) {
        HMODULE pinned = nullptr;
        if (entry.hModule != library) {
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, entry.szExePath, &pinned);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::Load(std::string& error) {
    HMODULE module = LoadLibraryW(Wide(ESK_LIBRARY_PATH).c_str());
    if (module == nullptr) {
        error = "LoadLibraryW failed with " + std::to_string(GetLastError());
        return nullptr;
    }
    static const bool pinned = [module] {
        PinOtherModules(module);
        return true;
    }();
    static_cast<void>(pinned);
    return std::make_unique<WindowsLibrary>(module);
}

bool LibraryInProcess() { return GetModuleHandleW(Wide(ESK_LIBRARY_PATH).c_str()) != nullptr; }

std::vector<ResourceMeasure> ResourceMeasures() {
    return {
        {"TLS indexes", &TlsIndexesInUse, 0},
        // Two entries: under Wine, where a fresh handle's value stands in for the count, a handle
        // that the system opens once for its own use (seen as one entry, at a different cycle
        // in each run, since the library's service threads start and end on every cycle) shifts
        // it by one for good. A handle the library left behind would add one each cycle.
        {"handles", &HandleCount, 2},
        // A block of the library's left behind on each cycle would add up to far more.
        {"heap bytes", &BusyHeapBytes, 16 * 1024},
        {"threads", &ThreadCount, 0},
    };
}

SlotExhaustion::SlotExhaustion() {
    for (;;) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) {
            break;
        }
        slots_.push_back(index);
    }
}

SlotExhaustion::~SlotExhaustion() {
    for (uint64_t index : slots_) {
        TlsFree(static_cast<DWORD>(index));
    }
}

void RunOnThreadThatEnds(const std::function<void()>& job) {
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            (*static_cast<const std::function<void()>*>(parameter))();
            return 0;
        },
        const_cast<std::function<void()>*>(&job), 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "CreateThread failed with %lu\n", GetLastError());
        std::abort();
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

bool CanTellBlockedThreads() { return false; }

bool WaitUntilBlockedInWait(uint64_t) { return false; }

InterruptHandler CallInterruptHandler(const void*) { return InterruptHandler::kNoSignal; }

}  // namespace esktest
