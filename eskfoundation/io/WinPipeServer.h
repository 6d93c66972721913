// A Windows named-pipe server: keeps a backlog of instances that wait for clients and hands
// each connected instance over to a new WinNamedPipe, in the order their clients were seen. The
// connects are overlapped and all signal one arrival event, so that Accept waits for any
// number of instances and for the close event with two handles, and a Close from another
// thread ends it. Once an accept without a thread is asked for (AcceptAsync), the instances
// are tied to the process's completion engine: each connect then reports to its slot on a
// service thread, which notes the arrival, signals the event for a blocking Accept and hands
// the client to the first waiting acceptor.
#pragma once

#include <windows.h>

#include <cstdint>

#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeServerSettings.h"
#include "eskfoundation/io/ServerSecurity.h"
#include "eskfoundation/io/WinCompletionEngine.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class WinNamedPipe;

// One accept that holds no thread while it waits (WinPipeServer::AcceptAsync). Its outcome
// comes once to Completed on a service thread: 0 with the connection to take, ERROR_OPERATION_
// ABORTED when the server was closed or the accept cancelled, or the system error that left the
// server without a listening instance. Its owner keeps it until then; it may be started again
// after.
class WinPipeAcceptor : public WinCompletion {
public:
    // The connection of an accept that succeeded, with the one reference the caller now owns;
    // null before, and after it was taken.
    WinNamedPipe* TakeConnection() noexcept {
        WinNamedPipe* connection = connection_;
        connection_ = nullptr;
        return connection;
    }

protected:
    ~WinPipeAcceptor() = default;

private:
    friend class WinPipeServer;
    WinNamedPipe* connection_ = nullptr;
    // The next acceptor that waits on the same server.
    WinPipeAcceptor* next_ = nullptr;
};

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
    // Starts an accept whose outcome comes to acceptor.Completed on a service thread; a client
    // there already is handed over too, never on the calling thread. Waiting acceptors get the
    // clients in the order both came. The first call ties the server's instances to the
    // engine. Raises EskIllegalState "IEskPipeServer already closed" when the server is closed,
    // the engine's EskSysError, and the system error of CreateNamedPipeW when no instance
    // listens and none can be made; then nothing completes. Does not wait behind a blocking
    // Accept.
    void AcceptAsync(WinPipeAcceptor& acceptor);
    // Ends a waiting `acceptor` with ERROR_OPERATION_ABORTED and returns true; false when its
    // outcome has been decided already (it comes, or came, as decided). A client meant for it
    // stays for the next accept.
    bool CancelAccept(WinPipeAcceptor& acceptor);
    bool IsOpen() const override;
    // Also ends every waiting acceptor with ERROR_OPERATION_ABORTED.
    void Close() override;
    data::IEskString* GetName() const override;

private:
    // One instance of the backlog: empty (no instance), listening (its connect pending), or
    // arrived (its client is there, not yet handed over). Once the server is tied to the
    // engine, the connect's packet leads to the slot.
    struct Slot final : WinCompletion {
        void Completed(DWORD error, DWORD count) noexcept override;

        WinPipeServer* server = nullptr;
        HANDLE instance = INVALID_HANDLE_VALUE;
        // 0 while no client has been seen; else the order in which this one was seen.
        uint64_t arrival = 0;
        // The connect went pending and its outcome has not been collected: from the record by
        // Accept, or, once tied, by Completed.
        bool pending = false;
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
    // Closes the slot's instance, if any, after its pending connect has ended. Not for a tied
    // slot whose connect is pending.
    void CloseSlot(Slot& slot);
    // Closes every instance; the caller holds the monitor, not the state's.
    void CloseAll();
    // Ties every instance to the engine; under the state's monitor.
    void Tie();
    // The outcome of a tied slot's connect, on a service thread.
    void ConnectCompleted(Slot& slot, DWORD error);
    // A new WinNamedPipe over the arrived slot's instance, with one reference for the caller;
    // the slot is empty after, and the backlog topped up. If the pipe cannot be made, the slot
    // keeps its client and the failure is raised.
    WinNamedPipe* HandOver(Slot& slot);
    // Hands the arrived clients to the waiting acceptors, in order; returns those served, in a
    // list, each with its connection. Under the state's monitor.
    WinPipeAcceptor* HandOverToWaiting();
    // The first arrived client as a new WinNamedPipe, autoreleased, or null when none has
    // come. Raises the failure of its connect, which closes that instance only. Under the
    // state's monitor.
    IEskChannel* TakeArrived();
    // The acceptors that wait, taken off the list.
    WinPipeAcceptor* TakeWaiting();
    // Reports success to each acceptor of the list: through the engine when `post`, else here,
    // on a service thread.
    static void Deliver(WinPipeAcceptor* acceptors, bool post);
    // Reports `error` to each acceptor of the list, through the engine.
    static void Fail(WinPipeAcceptor* acceptors, DWORD error);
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
    // The instances are tied to the engine; set once, by the first AcceptAsync.
    bool tied_;
    // The acceptors that wait, in the order they came.
    WinPipeAcceptor* waitingHead_;
    WinPipeAcceptor* waitingTail_;
    // Its address is the monitor of the slots, the arrivals and the acceptors: Accept holds the
    // object's monitor while it waits, and neither a service thread nor AcceptAsync waits
    // behind it.
    char state_;
};

}  // namespace eskfoundation::io
