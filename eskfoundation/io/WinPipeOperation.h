// One read or write of a WinNamedPipe carried out by the process's completion engine: the pipe
// counts it as a call in flight from its start until its outcome is handed over, so that a
// Close cancels it and the pipe's handle outlives it.
#pragma once

#include <windows.h>

#include "eskfoundation/io/WinCompletionEngine.h"

namespace eskfoundation::io {

class WinNamedPipe;

class WinPipeOperation : public WinCompletion {
public:
    // Called once for each operation started, on a service thread, once the pipe no longer
    // counts the operation: with 0 or the Win32 error (ERROR_OPERATION_ABORTED after a Cancel
    // or a Close, ERROR_MORE_DATA when a message did not fit, ERROR_BROKEN_PIPE when the peer
    // has gone), and the bytes moved. It may delete the operation; it must not block.
    virtual void Finished(DWORD error, DWORD count) noexcept = 0;

protected:
    ~WinPipeOperation() = default;

private:
    friend class WinNamedPipe;
    void Completed(DWORD error, DWORD count) noexcept final;

    // The pipe that counts the operation in flight; its owner keeps it alive until Finished.
    const WinNamedPipe* pipe_ = nullptr;
};

}  // namespace eskfoundation::io
