// One end of a Windows named pipe: the client end opened by name, or the server end of a
// connection that a pipe server accepted. All I/O is overlapped and waited for with the
// pipe's timeout, so that a stalled peer can be given up on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/PeerIdentity.h"
#include "eskfoundation/io/WinPipeOperation.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

// Takes no lock: one Read and one Write may run at the same time on different threads, each on
// its own event; two Reads (or two Writes) at once are not supported. Reads and writes may also
// go through the process's completion engine (StartRead, StartWrite) once the pipe is attached
// to it; the direct Read and Write keep working on such a pipe, since their records ask the
// system for no completion packet. Close may come from any
// thread: it marks the pipe closing and wakes the calls in flight, and the handle is closed
// when the last of them has left, so that no call ever runs on a closed (or reused) handle and
// none returns while the system may still write into its record or the caller's buffer.
class WinNamedPipe : public IEskNamedPipe {
public:
    // Client end: opens the existing pipe `name` (the complete path) at once or raises the
    // system error of CreateFile; bit 0x1 of `accessFlags` asks for reading, 0x2 for writing.
    // `securityFlags` tell the server what it may do with the client's identity: by default
    // it may learn who the client is, not act as the client. The new object is left
    // autoreleased in the current pool.
    WinNamedPipe(const data::IEskString* name, int32_t accessFlags,
                 DWORD securityFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    // Server end: takes over `pipeHandle`, whose client has connected, and closes it when
    // closed or destroyed. If the constructor raises, the handle stays with the caller. The new
    // object is left autoreleased in the current pool. `attached` says that the handle is tied
    // to the completion engine already (AttachToEngine then does nothing).
    WinNamedPipe(const data::IEskString* name, HANDLE pipeHandle, bool attached = false);
    ~WinNamedPipe() override;

    // A broken pipe reads as 0 and marks the stream ended.
    int32_t Read(void* buffer, uint64_t count) override;
    // A broken pipe raises the system error for "WriteFile".
    int32_t Write(const void* buffer, uint64_t count) override;
    void Flush() override;
    // A second Close does nothing. Calls in flight end as if the peer had closed: a Read with 0,
    // a Write with the system error of a broken pipe.
    void Close() override;
    void* Handle() const override;
    double GetTimeout() const override;
    void SetTimeout(double seconds) override;
    IEskChannel* OutChannel() override;
    uint32_t OutBufferSize() const override;
    IEskChannel* InChannel() override;
    uint32_t InBufferSize() const override;
    data::IEskString* GetName() const override;
    bool HasEnded() const override;
    // As PeekNamedPipe counts it; 0 too while this end is closing. Other failures raise the
    // system error for "PeekNamedPipe".
    uint32_t Available() const override;
    // Ties the handle to the process's completion engine; a second call does nothing. Raises
    // EskIllegalState "Pipe closed" once the pipe is closing, and the engine's EskSysError.
    void AttachToEngine();
    // Starts a read (write) of up to `count` bytes through the engine; its outcome comes once to
    // operation.Finished on a service thread. The operation counts as a call in flight until
    // then: a Close cancels it (ERROR_OPERATION_ABORTED) and the handle stays open until it has
    // ended. The caller keeps the pipe, `buffer` and `operation` until Finished. Raises
    // EskIllegalState "Pipe closed" when the pipe is closing and "Pipe not attached" before
    // AttachToEngine; then nothing completes. StartWrite returns true when the system took the
    // whole write inside the call, so that a caller may go on at once; the operation is still
    // the pipe's until its Finished, which reports that success.
    void StartRead(void* buffer, uint64_t count, WinPipeOperation& operation);
    bool StartWrite(const void* buffer, uint64_t count, WinPipeOperation& operation);
    // Asks the system to end `operation` early: it completes with ERROR_OPERATION_ABORTED
    // unless it completes first. Only valid before its Finished has begun.
    void Cancel(WinPipeOperation& operation);

    // The process and account at the other end, as read when the pipe connected.
    const PeerIdentity& Peer() const { return peer_; }

    // Where this end's bytes go now: "ring", or the way they take instead and why
    // (SharedMemoryPath::Of). Raises EskIllegalState "Pipe closed" once the pipe is closing.
    const char* SharedMemoryReason() const;

    // The wait in milliseconds for a timeout in seconds: 0 and products above 2147483647.0 wait
    // without limit (INFINITE), anything else is the product truncated toward zero.
    static DWORD WaitMilliseconds(double timeout);

private:
    class InFlight;
    friend class WinPipeOperation;

    // Counts `operation` in flight and starts it with `start` (the engine's Read or Write).
    template <class Start>
    void StartOperation(WinPipeOperation& operation, Start&& start);

    // Creates the two events; undoes its own work when the second fails.
    void CreateEvents();
    void CloseEvents();
    // Begins a call: the handle, counted in flight until Leave, or INVALID_HANDLE_VALUE (not
    // counted) once the pipe is closing.
    HANDLE Enter() const;
    void Leave() const;
    // Closes the handle if the pipe is closing and no call is in flight; exactly once.
    void ReleaseIfIdle() const;
    bool IsClosing() const;
    // Waits for the pending transfer of `record` and returns its outcome as
    // GetOverlappedResult gives it (0 for success, with `count`). When the time runs out the
    // pipe closes itself and, unless the transfer completed in that moment after all,
    // EskTimeOut "Pipe operation timed out" is raised. Either way it returns only once the
    // transfer has ended.
    DWORD AwaitTransfer(HANDLE pipe, OVERLAPPED* record, DWORD& count);

    data::IEskString* name_;
    // Atomic like the handle: a timeout set from one thread while another waits is no data race.
    std::atomic<double> timeout_;
    HANDLE readEvent_;
    HANDLE writeEvent_;
    // Set by the constructor and closed by ReleaseIfIdle; valid while a call is in flight.
    HANDLE pipe_;
    // The calls in flight (Close counts as one while it wakes them), with kClosing once Close
    // has begun and kReleased once the handle is closed.
    mutable std::atomic<uint32_t> state_;
    PeerIdentity peer_;
    // Set by the read that found the end; atomic, since any thread may ask while a read runs.
    std::atomic<bool> ended_;
    // Set once the handle is tied to the engine, never before: an operation started on a
    // handle not yet tied would report to no port.
    std::atomic<bool> attached_;
};

}  // namespace eskfoundation::io
