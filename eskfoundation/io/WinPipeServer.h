// A Windows named-pipe server: keeps a backlog of instances that wait for clients and hands
// each connected instance over to a new WinNamedPipe, in the order their clients were seen. The
// connects are overlapped and all signal one arrival event, so that Accept waits for any
// number of instances and for the close event with two handles, and a Close from another
// thread ends it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeServerSettings.h"
#include "eskfoundation/io/ServerSecurity.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

// Accept and Close are serialised by the server's object monitor; IsOpen and GetName take no
// lock.
class WinPipeServer : public IEskPipeServer {
public:
    // Makes a listening server with one waiting instance and no instance limit: its first
    // instance of `name` is created (with FILE_FLAG_FIRST_PIPE_INSTANCE when `firstInstance`)
    // and waits for a client. The sizes become the outgoing and incoming buffer sizes of every
    // instance, `pipeMode` their pipe mode. Raises the system errors of CreateNamedPipeW and
    // ConnectNamedPipe; the new object is left autoreleased in the current pool.
    WinPipeServer(const data::IEskString* name, int32_t sendBufferSize, int32_t recvBufferSize,
                  int32_t pipeMode, bool firstInstance);
    // Makes a listening server with `settings.backlog` waiting instances, or as many as the
    // instance limit lets it make, at least one: the failure to make the first is raised, a
    // failure after it only leaves the backlog shorter until a later Accept tops it up. The
    // settings are taken as valid (the factory checks them). `access` decides who may open the
    // instances and whether from other machines (see ServerSecurity, whose errors it raises).
    WinPipeServer(const data::IEskString* name, const PipeServerSettings& settings,
                  const ServerAccess& access = {});
    ~WinPipeServer() override;

    // Returns the next connection, a WinNamedPipe, autoreleased. Raises EskIllegalState
    // "IEskPipeServer already closed" when the server is closed, the system error of
    // CreateNamedPipeW when no instance listens and none can be made (the instance limit of
    // the name reached: ERROR_PIPE_BUSY), and that of a failed connect, which closes that
    // instance only; the server stays open for the next Accept.
    IEskChannel* Accept() override;
    // As Accept, but waits at most `milliseconds` for a client (INFINITE: without limit) and
    // then raises EskTimeOut "Accept timed out", leaving the server as it was. The limit bounds
    // the wait for a client, not the wait for the monitor behind another Accept.
    IEskChannel* AcceptWithin(DWORD milliseconds);
    bool IsOpen() const override;
    void Close() override;
    data::IEskString* GetName() const override;

private:
    // One instance of the backlog: empty (no instance), listening (its connect pending), or
    // arrived (its client is there, not yet handed over).
    struct Slot {
        HANDLE instance = INVALID_HANDLE_VALUE;
        // 0 while no client has been seen; else the order in which this one was seen.
        uint64_t arrival = 0;
        // The connect went pending and its result still waits to be collected from the record.
        bool pending = false;
        // Its event is the server's arrival event.
        OVERLAPPED record{};
    };

    // Makes an instance in the empty `slot` and starts its connect.
    void StartInstance(Slot& slot, bool first);
    // Starts the overlapped connect of the slot's instance; on a failure other than a client
    // that is there or has left, closes the instance and raises the system error.
    void Connect(Slot& slot);
    // Makes instances in empty slots until the backlog is full or one cannot be made. Raises
    // that failure only when no instance is left listening or arrived.
    void Fill();
    // Notes the clients that came since the last look, and returns the slot whose client was
    // seen first, or null.
    Slot* FirstArrived();
    // Closes the slot's instance, if any, after its pending connect has ended.
    void CloseSlot(Slot& slot);
    // Closes every instance; the caller holds the monitor.
    void CloseAll();
    void ReleaseResources();

    // First, so that nothing else is held yet should it raise.
    ServerSecurity security_;
    data::IEskString* name_;
    PipeServerSettings settings_;
    HANDLE closeEvent_;
    HANDLE arrivalEvent_;
    Slot* slots_;
    int32_t slotCount_;
    uint64_t arrivals_;
    // The next instance made is the server's first and carries the first-instance flag.
    bool firstPending_;
};

}  // namespace eskfoundation::io
