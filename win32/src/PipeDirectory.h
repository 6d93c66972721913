// The calling user's pipe directory: the one place that holds the lock files and the sockets
// of that user's pipes. Only its owner may enter it, so that the kernel refuses every other user
// (root aside) before a socket or file of ours is reached.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <windows.h>

namespace standin {

class PipeDirectory {
public:
    // The longest entry name the directory is chosen to hold in a socket address.
    static constexpr size_t kMaxEntryLength = 64;

    // Opens `entry` of the directory with openat `flags` (O_NOFOLLOW and O_CLOEXEC added) and
    // `mode`; makes the directory first when it does not exist. Returns the Win32 error; on
    // success `fd` receives the caller's descriptor.
    static DWORD OpenEntry(const char* entry, int flags, int mode, int& fd);

    // The address of the socket `entry` of the directory opened last.
    static socklen_t EntryAddress(const char* entry, sockaddr_un& address);

    // Removes `entry`; false with errno when that fails for another reason than its absence.
    static bool RemoveEntry(const char* entry);
};

}  // namespace standin
