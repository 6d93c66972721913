#include "eskfoundation/io/WinCompletionEngine.h"

#include <system_error>
#include <thread>

#include "eskfoundation/system/Sys.h"

namespace eskfoundation::io {

namespace {

// Packets of the system carry key 0; those the engine posts for an outcome it learnt in the
// starting call carry this one.
constexpr ULONG_PTR kPostedKey = 1;

}  // namespace

WinCompletionEngine& WinCompletionEngine::Process() {
    // Never deleted: its threads wait on the port for as long as the process runs.
    static WinCompletionEngine* const engine = Start();
    return *engine;
}

WinCompletionEngine* WinCompletionEngine::Start() {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, kServiceThreads);
    if (port == nullptr) {
        system::RaiseSysError("CreateIoCompletionPort", GetLastError());
    }
    auto* engine = new WinCompletionEngine(port);
    for (unsigned i = 0; i < kServiceThreads; ++i) {
        try {
            std::thread(&WinCompletionEngine::Serve, engine).detach();
            ++engine->threads_;
        } catch (const std::system_error&) {
            break;
        }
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

void WinCompletionEngine::Write(HANDLE handle, const void* buffer, DWORD count,
                                WinCompletion& operation) {
    operation.record_.overlapped = OVERLAPPED{};
    const BOOL done = WriteFile(handle, buffer, count, nullptr, operation.Record());
    Started(operation, done, done ? ERROR_SUCCESS : GetLastError());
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
            // Only a port that has gone ends a wait without a packet; it never closes while
            // the process runs, so the thread leaves rather than spin.
            return;
        }
        auto* record = reinterpret_cast<WinCompletion::Slot*>(overlapped);
        if (key == kPostedKey) {
            error = record->failure;
            count = 0;
        }
        record->owner->Completed(error, count);
    }
}

}  // namespace eskfoundation::io
