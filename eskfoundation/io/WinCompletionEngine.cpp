#include "eskfoundation/io/WinCompletionEngine.h"

#include <atomic>

#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/SpinLock.h"

namespace eskfoundation::io {

namespace {

// Packets of the system carry key 0; those the engine posts for an outcome it learnt in the
// starting call carry this one, and the packets that end a service thread the next.
constexpr ULONG_PTR kPostedKey = 1;
constexpr ULONG_PTR kQuitKey = 2;

// Guards the engine's start and stop: a plain pointer and a lock with constant initialisers, so
// that no static teardown of the library runs while threads wait on the port. The lock is held
// only for the short start or to take the engine for a stop, which then runs without it.
thread::SpinLock processLock;
std::atomic<WinCompletionEngine*> processEngine{nullptr};
std::atomic<void (*)()> threadExitHook{nullptr};

}  // namespace

WinCompletionEngine& WinCompletionEngine::Process() {
    if (WinCompletionEngine* engine = processEngine.load(std::memory_order_acquire)) {
        return *engine;
    }
    thread::SpinLock::Scope guard(processLock);
    WinCompletionEngine* engine = processEngine.load(std::memory_order_acquire);
    if (engine == nullptr) {
        engine = Start();
        processEngine.store(engine, std::memory_order_release);
    }
    return *engine;
}

void WinCompletionEngine::StopProcess() noexcept {
    WinCompletionEngine* engine = nullptr;
    {
        thread::SpinLock::Scope guard(processLock);
        engine = processEngine.exchange(nullptr);
    }
    if (engine != nullptr) {
        engine->Stop();
        delete engine;
    }
}

void WinCompletionEngine::SetThreadExitHook(void (*hook)()) noexcept { threadExitHook.store(hook); }

void WinCompletionEngine::Stop() noexcept {
    // Each thread takes one quit packet and leaves; packets queued before them are served first.
    // A packet that cannot be posted (no memory) is tried again, since a thread left waiting on
    // the port would run code of an unloaded library.
    for (unsigned i = 0; i < threads_; ++i) {
        while (!PostQueuedCompletionStatus(port_, 0, kQuitKey, nullptr)) {
            Sleep(1);
        }
    }
    for (unsigned i = 0; i < threads_; ++i) {
        workers_[i].Join();
    }
    CloseHandle(port_);
}

WinCompletionEngine* WinCompletionEngine::Start() {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, kServiceThreads);
    if (port == nullptr) {
        system::RaiseSysError("CreateIoCompletionPort", GetLastError());
    }
    auto* engine = new WinCompletionEngine(port);
    for (unsigned i = 0; i < kServiceThreads; ++i) {
        if (!engine->workers_[engine->threads_].Start(&WinCompletionEngine::ServeThread, engine)) {
            break;
        }
        ++engine->threads_;
    }
    if (engine->threads_ == 0) {
        delete engine;
        CloseHandle(port);
        system::RaiseSysError("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    }
    return engine;
}

void WinCompletionEngine::Attach(HANDLE handle) {
    if (CreateIoCompletionPort(handle, port_, 0, 0) == nullptr) {
        system::RaiseSysError("CreateIoCompletionPort", GetLastError());
    }
}

void WinCompletionEngine::Read(HANDLE handle, void* buffer, DWORD count, WinCompletion& operation) {
    operation.record_.overlapped = OVERLAPPED{};
    const BOOL done = ReadFile(handle, buffer, count, nullptr, operation.Record());
    Started(operation, done, done ? ERROR_SUCCESS : GetLastError());
}

bool WinCompletionEngine::Write(HANDLE handle, const void* buffer, DWORD count,
                                WinCompletion& operation) {
    operation.record_.overlapped = OVERLAPPED{};
    const BOOL done = WriteFile(handle, buffer, count, nullptr, operation.Record());
    Started(operation, done, done ? ERROR_SUCCESS : GetLastError());
    // The record may be gone by now: the answer is the call's own.
    return done != FALSE;
}

void WinCompletionEngine::Connect(HANDLE handle, WinCompletion& operation) {
    operation.record_.overlapped = OVERLAPPED{};
    const BOOL done = ConnectNamedPipe(handle, operation.Record());
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    // A client that came first is a good connection, reported by the call alone.
    if (error == ERROR_PIPE_CONNECTED) {
        error = ERROR_SUCCESS;
        Started(operation, FALSE, error);
        return;
    }
    Started(operation, done, error);
}

void WinCompletionEngine::Started(WinCompletion& operation, BOOL done, DWORD error) {
    // The handle does not skip packets for successes, so a call that completes at once reports
    // through the port like one that pends; so does the end of a message longer than the buffer,
    // which is no failure to the port.
    if (done || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
        return;
    }
    Post(operation, error);
}

void WinCompletionEngine::Post(WinCompletion& operation, DWORD error) {
    operation.record_.failure = error;
    if (!PostQueuedCompletionStatus(port_, 0, kPostedKey, operation.Record())) {
        operation.Completed(error, 0);
    }
}

void WinCompletionEngine::Serve() {
    for (;;) {
        DWORD count = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port_, &count, &key, &overlapped, INFINITE);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (overlapped == nullptr) {
            // A quit packet, or a port that has gone (which only Stop closes, after the quit
            // packets): the thread leaves rather than spin.
            break;
        }
        auto* record = reinterpret_cast<WinCompletion::Slot*>(overlapped);
        if (key == kPostedKey) {
            error = record->failure;
            count = 0;
        }
        record->owner->Completed(error, count);
    }
    if (void (*hook)() = threadExitHook.load()) {
        hook();
    }
}

}  // namespace eskfoundation::io
