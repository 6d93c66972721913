// The credentials of the process at the other end of a connected pipe end, as the kernel
// recorded them when the socket connected (the connecting process for the server's end, the
// listening one for the client's) and the stand-in read them to check the peer's user: nothing
// either process sends can change them, and asking costs no system call.
#pragma once

#include <windows.h>

#include <cstdint>

namespace standin {

struct PeerCredentials {
    bool serverEnd = false;
    uint32_t processId = 0;
    uint32_t userId = 0;
};

// ERROR_INVALID_HANDLE when `pipe` names no pipe end, ERROR_PIPE_NOT_CONNECTED when it is a
// server end without a client yet.
DWORD ReadPeerCredentials(HANDLE pipe, PeerCredentials& credentials);

}  // namespace standin
