// A Windows named-pipe server: holds one instance that waits for a client and hands each
// connected instance over to a new WinNamedPipe. The connect is overlapped, so that Accept can
// wait for a client or for the close event, and a Close from another thread ends it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "eskfoundation/io/IEskPipeServer.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

// Accept and Close are serialised by the server's object monitor; IsOpen and GetName take no
// lock.
class WinPipeServer : public IEskPipeServer {
public:
    // Makes a listening server: its first instance of `name` is created (with
    // FILE_FLAG_FIRST_PIPE_INSTANCE when `firstInstance`) and waits for a client. The sizes
    // become the outgoing and incoming buffer sizes of every instance, `pipeMode` their pipe
    // mode. Raises the system errors of CreateNamedPipeW and ConnectNamedPipe; the new object
    // is left autoreleased in the current pool.
    WinPipeServer(const data::IEskString* name, int32_t sendBufferSize, int32_t recvBufferSize,
                  int32_t pipeMode, bool firstInstance);
    ~WinPipeServer() override;

    // Returns the next connection, a WinNamedPipe, autoreleased. Raises EskIllegalState
    // "IEskPipeServer already closed" when the server is closed or has no instance, and the
    // system error of a failed connect, which also closes the server.
    IEskChannel* Accept() override;
    bool IsOpen() const override;
    void Close() override;
    data::IEskString* GetName() const override;

private:
    // Creates the waiting instance and starts its overlapped connect.
    void StartInstance(bool first);
    // Starts the overlapped connect of the instance; on a failure other than a client that is
    // there or has left, closes the instance and raises the system error.
    void Connect();
    // Closes the waiting instance, if any; the caller holds the monitor.
    void CloseInstance();

    data::IEskString* name_;
    int32_t sendBufferSize_;
    int32_t recvBufferSize_;
    int32_t pipeMode_;
    HANDLE closeEvent_;
    bool connected_;
    HANDLE instance_;
    // Its event stays null, so that the connect's completion is signalled on the instance.
    OVERLAPPED connectRecord_;
};

}  // namespace eskfoundation::io
