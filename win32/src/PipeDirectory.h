// The calling user's pipe directory, the one place that holds the files and sockets of that user's
// pipes, each name in a directory of its own. Every process of the user finds the same directory
// from the password database and the file system alone, whatever its environment; only its owner
// may enter it, so that the kernel refuses every other user (root aside) before a file of ours is
// reached.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <windows.h>

#include "PipeNames.h"

namespace standin {

class PipeDirectory {
public:
    // The longest entry name that a name's directory holds, terminating NUL included.
    static constexpr size_t kMaxEntryLength = 64;

    // kServe makes the user's pipe directory and the name's directory when they are missing;
    // kOpen, a client's, makes nothing.
    enum class Use { kServe, kOpen };

    // Opens the directory of the name `key`: `fd` receives the caller's descriptor. With kOpen a
    // missing directory is ERROR_FILE_NOT_FOUND: no instance of the name exists. A pipe
    // directory that is not the user's own and private is refused with ERROR_ACCESS_DENIED; the
    // failure's text then names the directory, what is wrong with it and its owner.
    static DWORD OpenNameDirectory(const char* key, Use use, int& fd);

    // Removes the directory of `key` if it is empty; a creator may have filled it again.
    static void RemoveNameDirectory(const char* key);

    // The code for `error` (an errno value) met on `entry` of the name directory of `key`; the
    // failure's text names the entry's path and what could not be done (`doing`: "made").
    static DWORD EntryFailure(int error, const char* key, const char* entry, const char* doing);

    // Up to `count` names (the keys of name directories) from the user's directory, read on
    // from a position that all processes share and that wraps at the end; none while another
    // process reads. The cost is one short read of the directory, whatever it holds.
    static size_t NextNames(char (*keys)[kNameKeyLength + 1], size_t count);

    // The path of the directory of `key` as the user's directory was found and checked, into
    // `path`; empty when it does not fit or no directory has been opened.
    template <size_t N>
    static void NamePath(const char* key, char (&path)[N]) {
        NamePath(key, path, N);
    }
    static void NamePath(const char* key, char* path, size_t size);

    // The socket address of `entry` of the name directory `nameFd` (of `key`): through the
    // descriptor (/proc/self/fd), so that no rename or link can move it and the directory's path
    // may be of any length; by path only where /proc cannot be used and the path fits.
    static DWORD EntryAddress(int nameFd, const char* key, const char* entry, sockaddr_un& address,
                              socklen_t& length);
};

}  // namespace standin
