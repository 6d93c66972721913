// The process's completion engine: one I/O completion port and a fixed number of service
// threads of the library's that take its packets and hand each operation its outcome, so that
// pending pipe operations, however many, hold no thread each.
#pragma once

#include <windows.h>

#include "eskfoundation/thread/ServiceThread.h"

namespace eskfoundation::io {

// One operation started through the engine. Its owner keeps it, and the operation's buffer,
// from the start until Completed has been called: the system writes the record until its packet
// is taken, also after a cancel or a close, which complete the operation too.
class WinCompletion {
public:
    WinCompletion() = default;
    WinCompletion(const WinCompletion&) = delete;
    WinCompletion& operator=(const WinCompletion&) = delete;

    // Called once for each operation started, on a service thread, with the Win32 outcome (0 for
    // success) and the bytes moved. It must not block: other operations wait for the thread, and
    // on the stand-in the thread is also what moves their bytes.
    virtual void Completed(DWORD error, DWORD count) noexcept = 0;

    // The record of the operation in progress, for CancelIoEx.
    OVERLAPPED* Record() { return &record_.overlapped; }

protected:
    ~WinCompletion() = default;

private:
    friend class WinCompletionEngine;
    // The record comes first, so that a packet's OVERLAPPED* leads back to its operation.
    struct Slot {
        OVERLAPPED overlapped;
        WinCompletion* owner;
        // The outcome of an operation that the engine posts itself.
        DWORD failure;
    };
    Slot record_{{}, this, 0};
};

class WinCompletionEngine {
public:
    // Two threads: one is enough to take every packet, since handlers must not block; the
    // second keeps the pipes going while the first runs a handler. The stand-in carries pending
    // operations forward on the thread that waits on the port, so the number is also how many
    // handlers can run while the bytes of others keep moving.
    static constexpr unsigned kServiceThreads = 2;

    // The engine of the process, made on first use with its port and threads, which live until
    // StopProcess. Raises EskSysError when the port cannot be made or no thread can be started;
    // the next call tries again.
    static WinCompletionEngine& Process();

    // Ends the process's engine, if one runs, so that the library can be unloaded: a quit packet
    // for each service thread, each thread waited for, the port closed. Operations still pending
    // never report; their owners must have ended them before. The next Process() starts anew.
    // Must not be called from a service thread.
    static void StopProcess() noexcept;

    // Runs `hook` on each service thread just before it ends, after its last completion (the
    // library's JNI layer detaches the thread from the virtual machine there). Null runs nothing.
    static void SetThreadExitHook(void (*hook)()) noexcept;

    // Ties `handle`, opened for overlapped I/O, to the engine for the rest of its life. Raises
    // EskSysError (a handle that belongs to a port already: ERROR_INVALID_PARAMETER).
    void Attach(HANDLE handle);

    // Start an operation on an attached handle. The outcome always comes to operation.Completed
    // on a service thread, a failure inside the call too; nothing is raised. Only when the
    // engine cannot queue such a failure (no memory) does Completed run on the calling thread,
    // before the call returns. Write returns true when the system took the whole write inside
    // the call; its outcome (a success of `count` bytes) still comes to Completed as above.
    void Read(HANDLE handle, void* buffer, DWORD count, WinCompletion& operation);
    bool Write(HANDLE handle, const void* buffer, DWORD count, WinCompletion& operation);
    void Connect(HANDLE handle, WinCompletion& operation);
    // Hands `operation` the outcome `error` (no bytes) on a service thread, for an operation
    // that the caller carries out itself. As above, only when the packet cannot be queued does
    // Completed run on the calling thread, before the call returns.
    void Post(WinCompletion& operation, DWORD error);

    unsigned ServiceThreads() const { return threads_; }

private:
    explicit WinCompletionEngine(HANDLE port) : port_(port) {}
    static WinCompletionEngine* Start();
    void Stop() noexcept;
    void Serve();
    static void ServeThread(void* engine) { static_cast<WinCompletionEngine*>(engine)->Serve(); }
    // What follows the call that started `operation`: nothing when its packet will come, else a
    // packet of the engine's own with the outcome.
    void Started(WinCompletion& operation, BOOL done, DWORD error);

    const HANDLE port_;
    unsigned threads_ = 0;
    thread::ServiceThread workers_[kServiceThreads];
};

}  // namespace eskfoundation::io
