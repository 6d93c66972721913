// The listening side of one server instance: its number among the instances of a name, the
// socket in the user's pipe directory that clients connect to, and the check of each client's
// credentials. Also the client's way in: the search for a listening instance.
#pragma once

#include <windows.h>

#include "InstanceFiles.h"
#include "NameLock.h"
#include "PipeDirectory.h"
#include "PipeNames.h"
#include "RingSwitch.h"

namespace standin {

class Listener {
public:
    explicit Listener(const char* key);
    // Withdraws the instance if Shutdown has not, and closes the listening socket.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Makes a new instance of the name `key`: fails with ERROR_ACCESS_DENIED when `first` and
    // an instance exists, or the instances that exist have another type; with ERROR_PIPE_BUSY
    // beyond their limit; with the code of a failed system call (a full descriptor table is 4).
    // `meta` is what the caller asks for and becomes what the instances of the name share. The
    // caller owns the result; a failure leaves nothing behind.
    static DWORD Create(const char* key, bool first, PipeMeta& meta, Listener*& result);

    enum class AcceptResult { kNone, kAccepted, kFailed };

    // Takes a waiting client of `uid`, without blocking; `client` receives its connected
    // socket and `clientPid` the process id of its credentials. The caller serializes calls
    // and those of Shutdown.
    AcceptResult TryAccept(uint32_t uid, int& client, uint32_t& clientPid, DWORD& error);

    // Refuses further clients and gives the instance's number back; a listening descriptor not
    // given to a connection stays open until destruction, for threads that may be polling it.
    void Shutdown();

    // The descriptor that polls readable when a client may be waiting; -1 once a client was
    // accepted, whose connection took the listening socket's descriptor over.
    int PollFd() const { return listenFd_; }

    // Whether the instance takes rings from its clients (kOn), decided when it was made.
    RingSwitch Rings() const { return rings_; }

private:
    DWORD Open(bool first, PipeMeta& meta);
    // With the creators' lock held through `creator`, which asks the kernel which numbers are
    // held: takes the instance's number on the files that the process's instances share.
    DWORD TakeNumber(NameLock& creator, bool first, PipeMeta& meta);
    // Holds `index` on the shared files, joined first; false with `error` (ERROR_SUCCESS when
    // another holds the number).
    bool HoldNumber(const NameLock& creator, uint32_t index, DWORD& error);
    DWORD Bind(NameLock& creator);
    // The accepted connection `fd` moved onto the listening socket's descriptor number, so that
    // a thread still polling that number polls this end's connection, never another file; the
    // number the connection ends on.
    int TakeOverListeningNumber(int fd);
    // A fresh socket at the instance's address, in place of one that another user reached.
    DWORD Relisten();
    void Unlink();
    void EntryName(char (&entry)[PipeDirectory::kMaxEntryLength]) const;

    char key_[kNameKeyLength + 1];
    uint32_t index_ = 0;
    // The name's files, shared with the process's other instances beside the same lock file;
    // null until the instance holds its number, and again once it has left.
    InstanceFiles* files_ = nullptr;
    // The bytes held on the shared files: the number, the listening byte, and the byte beyond
    // the numbers that tells clients to offer a ring.
    bool numbered_ = false;
    bool listening_ = false;
    bool beyond_ = false;
    int listenFd_ = -1;
    // The socket file at the instance's address exists and is ours to remove.
    bool linked_ = false;
    RingSwitch rings_ = RingSwitch::kOffInProcess;
    // The listening socket refuses clients.
    bool shut_ = false;
    // This is the first instance of the name since no instance of it lived.
    bool made_ = false;
};

// Connects a client to a listening instance of `key`: its socket in `fd`, what the instances
// share in `meta`, the process id of the listener's credentials in `serverPid`.
// ERROR_FILE_NOT_FOUND only when no instance of the name exists; ERROR_PIPE_BUSY when every
// instance has its client; ERROR_ACCESS_DENIED when the listener is not of our user. `offer`:
// the instance takes rings and the socket is marked as offering one.
DWORD ConnectToInstance(const char* key, int& fd, PipeMeta& meta, uint32_t& serverPid, bool& offer);

// Waits up to `milliseconds` (INFINITE: without limit) until an instance of `key` may take a
// client: ERROR_SUCCESS then, ERROR_FILE_NOT_FOUND at once (or as soon as seen) when no instance
// of the name exists, ERROR_SEM_TIMEOUT when the time is up. Takes no instance.
DWORD WaitForInstance(const char* key, DWORD milliseconds);

// The user id and process id of the peer of a connected socket, as the kernel recorded them at
// the connect (the connecting process) or the listen (the listening one).
bool PeerUid(int fd, uint32_t& uid, uint32_t& pid);

}  // namespace standin
