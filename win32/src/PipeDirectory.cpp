// The per-user directory: under $XDG_RUNTIME_DIR when that is ours and private, else
// /tmp/win32-standin-<uid>. Owner, type and mode are checked on the opened descriptor, never
// by path, so that a symbolic link or a directory someone else made in its place is refused.
#include "PipeDirectory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Internal.h"

namespace standin {

namespace {

constexpr char kRuntimeEntry[] = "win32-standin";
constexpr char kSharedParent[] = "/tmp";

std::mutex directoryLock;
// The directory opened last, kept for the life of the process; -1 until the first use.
int directoryFd = -1;
char directoryPath[sizeof(sockaddr_un::sun_path)];

bool IsPrivateDirectoryOf(const struct stat& info, uid_t uid) {
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

// Opens (making it first) the directory `entry` of `parent`, and checks it is ours and private.
DWORD OpenPrivate(int parent, const char* entry, uid_t uid, int& fd) {
    if (mkdirat(parent, entry, 0700) != 0 && errno != EEXIST) {
        return ErrorFromErrno(errno);
    }
    const int opened = openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        // A symbolic link or a file in its place.
        return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
    }
    struct stat info;
    if (fstat(opened, &info) != 0 || !IsPrivateDirectoryOf(info, uid)) {
        close(opened);
        return ERROR_ACCESS_DENIED;
    }
    // Ours and closed to others, but made under a strict umask: we may still use it.
    if ((info.st_mode & 0700) != 0700 && fchmod(opened, 0700) != 0) {
        const int error = errno;
        close(opened);
        return ErrorFromErrno(error);
    }
    fd = opened;
    return ERROR_SUCCESS;
}

// $XDG_RUNTIME_DIR/win32-standin when the runtime directory is set, ours, private and short
// enough for socket addresses.
bool OpenInRuntimeDirectory(uid_t uid, int& fd) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/' ||
        strlen(runtime) + sizeof kRuntimeEntry + 1 + PipeDirectory::kMaxEntryLength >=
            sizeof directoryPath) {
        return false;
    }
    const int parent = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        return false;
    }
    struct stat info;
    bool opened = false;
    if (fstat(parent, &info) == 0 && IsPrivateDirectoryOf(info, uid)) {
        opened = OpenPrivate(parent, kRuntimeEntry, uid, fd) == ERROR_SUCCESS;
    }
    close(parent);
    if (opened) {
        snprintf(directoryPath, sizeof directoryPath, "%s/%s", runtime, kRuntimeEntry);
    }
    return opened;
}

DWORD OpenInSharedDirectory(uid_t uid, int& fd) {
    const int parent = open(kSharedParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        return ErrorFromErrno(errno);
    }
    char entry[32];
    snprintf(entry, sizeof entry, "win32-standin-%u", static_cast<unsigned>(uid));
    struct stat info;
    DWORD error = ERROR_ACCESS_DENIED;
    // Where others may write but the sticky bit is missing, they could rename ours away.
    if (fstat(parent, &info) == 0 &&
        ((info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0)) {
        error = OpenPrivate(parent, entry, uid, fd);
    }
    close(parent);
    if (error == ERROR_SUCCESS) {
        snprintf(directoryPath, sizeof directoryPath, "%s/%s", kSharedParent, entry);
    }
    return error;
}

// With directoryLock held: keeps the directory open, and opens it afresh when it was removed
// or the process changed its user.
DWORD EnsureDirectory() {
    const uid_t uid = geteuid();
    if (directoryFd >= 0) {
        struct stat info;
        if (fstat(directoryFd, &info) == 0 && info.st_nlink > 0 &&
            IsPrivateDirectoryOf(info, uid)) {
            return ERROR_SUCCESS;
        }
        // No thread uses the descriptor outside the lock.
        close(directoryFd);
        directoryFd = -1;
    }
    int fd = -1;
    if (OpenInRuntimeDirectory(uid, fd)) {
        directoryFd = fd;
        return ERROR_SUCCESS;
    }
    const DWORD error = OpenInSharedDirectory(uid, fd);
    if (error == ERROR_SUCCESS) {
        directoryFd = fd;
    }
    return error;
}

}  // namespace

DWORD PipeDirectory::OpenEntry(const char* entry, int flags, int mode, int& fd) {
    std::lock_guard<std::mutex> guard(directoryLock);
    const DWORD error = EnsureDirectory();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const int opened = openat(directoryFd, entry, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened < 0) {
        return ErrorFromErrno(errno);
    }
    fd = opened;
    return ERROR_SUCCESS;
}

socklen_t PipeDirectory::EntryAddress(const char* entry, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::lock_guard<std::mutex> guard(directoryLock);
    const int length =
        snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", directoryPath, entry);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(length) +
                                  1);
}

bool PipeDirectory::RemoveEntry(const char* entry) {
    std::lock_guard<std::mutex> guard(directoryLock);
    return directoryFd >= 0 && (unlinkat(directoryFd, entry, 0) == 0 || errno == ENOENT);
}

}  // namespace standin
