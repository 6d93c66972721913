// The listening side of one server instance: its place among the instances of a name, the
// socket clients connect to, and the check of each client's credentials.
#pragma once

#include <windows.h>

#include <vector>

#include "PipeNames.h"

namespace standin {

class Listener {
public:
    Listener(const char* key, const PipeMeta& meta);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Makes a new instance of the name `key`: fails with ERROR_ACCESS_DENIED when `first` and
    // an instance exists, or the instances that exist have another type or user; with
    // ERROR_PIPE_BUSY beyond their limit. `meta` is what the caller asks for and becomes what
    // the instances of the name share. The caller owns the result.
    static DWORD Create(const char* key, bool first, PipeMeta& meta, Listener*& result);

    enum class AcceptResult { kNone, kAccepted, kFailed };

    // Takes a waiting client of `uid`, without blocking; `client` receives its connected
    // socket. The caller serializes calls.
    AcceptResult TryAccept(uint32_t uid, int& client, DWORD& error);

    // Refuses further clients and withdraws the instance; the descriptor stays for pollers.
    void Shutdown();

    // The descriptor that polls readable when a client may be waiting; -1 when withdrawn.
    int PollFd() const { return listenFd_; }

private:
    DWORD Open(bool first, const InstanceEntry* taken, size_t takenCount);

    char key_[kNameKeyLength + 1];
    const PipeMeta meta_;
    int listenFd_ = -1;
    int announceFd_ = -1;
    std::vector<int> retiredFds_;
};

// Connects a client to a free instance of `key`: its socket in `fd`, what the instances share
// in `meta`; returns the Win32 error.
DWORD ConnectToInstance(const char* key, int& fd, PipeMeta& meta);

// The user id of the peer of a connected socket.
bool PeerUid(int fd, uint32_t& uid);

}  // namespace standin
