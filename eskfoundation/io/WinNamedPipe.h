// One end of a Windows named pipe: the client end opened by name, or the server end of a
// connection that a pipe server accepted. All I/O is overlapped and waited for with the
// pipe's timeout, so that a stalled peer can be given up on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "eskfoundation/io/IEskNamedPipe.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

// Takes no lock: one Read and one Write may run at the same time on different threads, each on
// its own event; two Reads (or two Writes) at once are not supported.
class WinNamedPipe : public IEskNamedPipe {
public:
    // Client end: opens the existing pipe `name` (the complete path) at once or raises the
    // system error of CreateFile; bit 0x1 of `accessFlags` asks for reading, 0x2 for writing.
    // The new object is left autoreleased in the current pool.
    WinNamedPipe(const data::IEskString* name, int32_t accessFlags);
    // Server end: takes over `pipeHandle`, whose client has connected, and closes it when
    // closed or destroyed. If the constructor raises, the handle stays with the caller. The new
    // object is left autoreleased in the current pool.
    WinNamedPipe(const data::IEskString* name, HANDLE pipeHandle);
    ~WinNamedPipe() override;

    // A broken pipe reads as 0.
    int32_t Read(void* buffer, uint64_t count) override;
    // A broken pipe raises the system error for "WriteFile".
    int32_t Write(const void* buffer, uint64_t count) override;
    void Flush() override;
    // A second Close does nothing.
    void Close() override;
    void* Handle() const override;
    double GetTimeout() const override;
    void SetTimeout(double seconds) override;
    IEskChannel* OutChannel() override;
    uint32_t OutBufferSize() const override;
    IEskChannel* InChannel() override;
    uint32_t InBufferSize() const override;
    data::IEskString* GetName() const override;

    // The wait in milliseconds for a timeout in seconds: 0 and products above 2147483647.0 wait
    // without limit (INFINITE), anything else is the product truncated toward zero.
    static DWORD WaitMilliseconds(double timeout);

private:
    // Creates the two events; undoes its own work when the second fails.
    void CreateEvents();
    void CloseEvents();
    // Waits for the pending operation of `record` on `event`; when the time runs out the pipe
    // closes itself and EskTimeOut "Pipe operation timed out" is raised.
    void WaitForCompletion(HANDLE event, OVERLAPPED* record);

    data::IEskString* name_;
    // Atomic like the handle: a timeout set from one thread while another waits is no data race.
    std::atomic<double> timeout_;
    HANDLE readEvent_;
    HANDLE writeEvent_;
    // Atomic only so that a Close from another thread, which the pipe allows, is no data race
    // with the call it ends.
    std::atomic<HANDLE> pipe_;
};

}  // namespace eskfoundation::io
