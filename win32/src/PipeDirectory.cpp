// The per-user directory: `.win32-standin` in the home directory that the password database gives
// the effective uid, when every directory on the way to it is safe from other users; else, for a
// user whose home is not its own, /tmp/win32-standin-<uid>, where another user may squat the name
// and is then reported. Nothing of the environment ($HOME, $XDG_RUNTIME_DIR, $TMPDIR) takes part,
// so cron, su, ssh and services find what a login session finds. Owner, type and mode are checked
// on opened descriptors, never by path.
#include "PipeDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Internal.h"

namespace standin {

namespace {

constexpr char kHomeEntry[] = ".win32-standin";
constexpr char kSharedParent[] = "/tmp";
constexpr char kProcFds[] = "/proc/self/fd/";
// Where the sweep for names without instances goes on (NextNames).
constexpr char kSweepEntry[] = ".sweep";

std::mutex directoryLock;
// The directory opened last, kept for the life of the stand-in; -1 until the first use.
int directoryFd = -1;
uid_t directoryUid = 0;
char directoryPath[PATH_MAX];
// Sockets are reached through /proc/self/fd: the kernel then resolves the descriptor's directory.
bool throughDescriptor = false;

// Where the directory is, found once per user of the process: the parent's descriptor, the
// directory's name in it, and why the home directory is not the parent (empty when it is).
struct Location {
    int parentFd = -1;
    uid_t uid = 0;
    char entry[32] = {};
    char homeRefused[400] = {};
};
Location location;

// Closes the directory and its parent when the stand-in leaves the process with the library it
// is part of (dlclose), and at process exit, where a later use would simply open them again.
struct DirectoryCloser {
    DirectoryCloser() = default;
    ~DirectoryCloser() {
        std::lock_guard<std::mutex> guard(directoryLock);
        for (int* fd : {&directoryFd, &location.parentFd}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    DirectoryCloser(const DirectoryCloser&) = delete;
    DirectoryCloser& operator=(const DirectoryCloser&) = delete;
};

DirectoryCloser directoryCloser;

// "uid 1000 (alice)", or the uid alone when the password database does not know it.
void DescribeUser(uid_t uid, char* text, size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        snprintf(text, size, "uid %u (%s)", static_cast<unsigned>(uid), found->pw_name);
    } else {
        snprintf(text, size, "uid %u", static_cast<unsigned>(uid));
    }
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// Keeps a detail for `code` and returns the code.
__attribute__((format(printf, 2, 3))) DWORD Refuse(DWORD code, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    SetErrorDetail(code, text);
    return code;
}

// Refuses what lies at `entry` of `parent` (`path`) in place of our private directory.
DWORD RefuseSquat(int parent, const char* entry, const char* path, uid_t uid) {
    struct stat info;
    if (fstatat(parent, entry, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Refuse(ERROR_ACCESS_DENIED, "The pipe directory %s cannot be opened: %s.", path,
                      strerror(errno));
    }
    char owner[320], ours[320], what[800];
    DescribeUser(info.st_uid, owner, sizeof owner);
    DescribeUser(uid, ours, sizeof ours);
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid) {
        snprintf(what, sizeof what, "%s owned by %s, where %s needs a directory of its own",
                 KindOf(info.st_mode), owner, ours);
    } else {
        snprintf(what, sizeof what, "a directory of %s that others may write (mode %03o)", ours,
                 static_cast<unsigned>(info.st_mode & 0777));
    }
    return Refuse(ERROR_ACCESS_DENIED,
                  "The pipe directory %s is %s; it is used only once it is removed.%s%s", path,
                  what, location.homeRefused[0] != '\0' ? " Not in the home directory: " : "",
                  location.homeRefused);
}

// The error of OpenSafePath for a directory on the way that another user could change.
constexpr int kOpenToOthers = -1;

// A directory on the way to ours: owned by root or by us, and writable by nobody else unless
// it is sticky (others may add entries there, but not rename or remove ours).
bool IsSafeAncestor(const struct stat& info, uid_t uid) {
    return S_ISDIR(info.st_mode) && (info.st_uid == 0 || info.st_uid == uid) &&
           ((info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// Opens the absolute `path` one component at a time without following links, checking each
// directory on the way: -1 with `error` when one is missing, not a directory, or open to other
// users. With `own` the last one must be the user's and closed to every other writer.
int OpenSafePath(const char* path, uid_t uid, bool own, int& error) {
    // O_PATH: a directory on the way need not be readable, only searchable.
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    const char* at = path;
    while (fd >= 0) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !IsSafeAncestor(info, uid)) {
            error = kOpenToOthers;
            break;
        }
        while (*at == '/') ++at;
        if (*at == '\0') {
            if (own && (info.st_uid != uid || (info.st_mode & 022) != 0)) {
                error = kOpenToOthers;
                break;
            }
            return fd;
        }
        const char* end = strchr(at, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        char component[NAME_MAX + 1];
        if (length > NAME_MAX) {
            error = ENAMETOOLONG;
            break;
        }
        memcpy(component, at, length);
        component[length] = '\0';
        at += length;
        const int next = openat(fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = errno;
        close(fd);
        fd = next;
    }
    if (fd >= 0) close(fd);
    return -1;
}

// The home directory of `uid` when it is the user's own and safe from others, opened, with its
// resolved path; -1 otherwise, with why in `refused` (a long path is cut so that the reason
// after it always fits).
int OpenOwnHome(uid_t uid, char (&resolved)[PATH_MAX], char (&refused)[400]) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        snprintf(refused, sizeof refused, "the password database has no entry for uid %u.",
                 static_cast<unsigned>(uid));
        return -1;
    }
    if (found->pw_dir[0] != '/' || realpath(found->pw_dir, resolved) == nullptr) {
        snprintf(refused, sizeof refused, "%.300s cannot be used: %s.", found->pw_dir,
                 found->pw_dir[0] != '/' ? "not an absolute path" : strerror(errno));
        return -1;
    }
    int error = 0;
    const int fd = OpenSafePath(resolved, uid, true, error);
    if (fd < 0) {
        snprintf(refused, sizeof refused, "%.300s %s.", resolved,
                 error == kOpenToOthers
                     ? "is not the user's own, or it or a directory above it may be changed by "
                       "another user"
                     : strerror(error));
    }
    return fd;
}

// Opens (with kServe making it first) the directory `entry` of `parent`, and checks that it is
// ours and that nobody else may write it; one that others may read only is closed to them.
DWORD OpenPrivate(int parent, const char* entry, const char* path, uid_t uid,
                  PipeDirectory::Use use, int& fd) {
    if (use == PipeDirectory::Use::kServe && mkdirat(parent, entry, 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return Refuse(ErrorFromErrno(error), "The pipe directory %s cannot be made: %s.", path,
                      strerror(error));
    }
    int opened = openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (opened < 0 && errno == EACCES && fstatat(parent, entry, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 022) == 0 &&
        fchmodat(parent, entry, 0700, 0) == 0) {
        // Ours, made under a umask that left us no access: nobody else can have changed it.
        opened = openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (opened < 0) {
        const int error = errno;
        if (error == ENOENT) {
            // A client never makes it: no pipe of ours can exist.
            return use == PipeDirectory::Use::kOpen
                       ? ERROR_FILE_NOT_FOUND
                       : Refuse(ERROR_PATH_NOT_FOUND, "The pipe directory %s vanished: %s.", path,
                                strerror(error));
        }
        if (error == ELOOP || error == ENOTDIR || error == EACCES) {
            return RefuseSquat(parent, entry, path, uid);
        }
        return Refuse(ErrorFromErrno(error), "The pipe directory %s cannot be opened: %s.", path,
                      strerror(error));
    }
    if (fstat(opened, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
        (info.st_mode & 022) != 0) {
        close(opened);
        return RefuseSquat(parent, entry, path, uid);
    }
    // Ours, and nobody else could write into it: closing it to readers repairs it.
    if ((info.st_mode & 0777) != 0700 && fchmod(opened, 0700) != 0) {
        const int error = errno;
        close(opened);
        return Refuse(ErrorFromErrno(error),
                      "The pipe directory %s cannot be closed to others: %s.", path,
                      strerror(error));
    }
    fd = opened;
    return ERROR_SUCCESS;
}

// Finds the parent of the user's directory: its home, or /tmp for a user whose home is not its
// own. Kept while the parent stays linked and the process keeps its user, so that an open
// that finds no directory costs two calls, not a look at the password database.
DWORD Locate(uid_t uid, PipeDirectory::Use use) {
    struct stat info;
    if (location.parentFd >= 0 && location.uid == uid && fstat(location.parentFd, &info) == 0 &&
        info.st_nlink > 0) {
        return ERROR_SUCCESS;
    }
    if (location.parentFd >= 0) {
        close(location.parentFd);
        location.parentFd = -1;
    }
    char parentPath[PATH_MAX];
    location.homeRefused[0] = '\0';
    int parent = OpenOwnHome(uid, parentPath, location.homeRefused);
    if (parent >= 0) {
        snprintf(location.entry, sizeof location.entry, "%s", kHomeEntry);
    } else {
        snprintf(location.entry, sizeof location.entry, "win32-standin-%u",
                 static_cast<unsigned>(uid));
        int error = ENOENT;
        if (realpath(kSharedParent, parentPath) != nullptr) {
            parent = OpenSafePath(parentPath, uid, false, error);
        } else {
            error = errno;
        }
        if (parent < 0) {
            if (use == PipeDirectory::Use::kOpen && error == ENOENT) {
                return ERROR_FILE_NOT_FOUND;
            }
            return Refuse(
                error == ENOENT          ? ERROR_PATH_NOT_FOUND
                : error == kOpenToOthers ? ERROR_ACCESS_DENIED
                                         : ErrorFromErrno(error),
                "The parent %s of the pipe directory is not usable: %s. Not in the home "
                "directory: %s",
                kSharedParent,
                error == kOpenToOthers ? "other users could rename what it holds" : strerror(error),
                location.homeRefused);
        }
    }
    const int length = snprintf(directoryPath, sizeof directoryPath, "%s/%s",
                                strcmp(parentPath, "/") == 0 ? "" : parentPath, location.entry);
    if (length < 0 || static_cast<size_t>(length) >= sizeof directoryPath) {
        close(parent);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    location.parentFd = parent;
    location.uid = uid;
    return ERROR_SUCCESS;
}

// Locates and opens the user's directory.
DWORD OpenUserDirectory(uid_t uid, PipeDirectory::Use use, int& fd) {
    const DWORD error = Locate(uid, use);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return OpenPrivate(location.parentFd, location.entry, directoryPath, uid, use, fd);
}

// With directoryLock held: keeps the directory open, and opens it afresh when it was removed
// or the process changed its user.
DWORD EnsureDirectory(PipeDirectory::Use use) {
    const uid_t uid = geteuid();
    if (directoryFd >= 0) {
        struct stat info;
        if (directoryUid == uid && fstat(directoryFd, &info) == 0 && info.st_nlink > 0 &&
            info.st_uid == uid && (info.st_mode & 077) == 0) {
            return ERROR_SUCCESS;
        }
        // No thread uses the descriptor outside the lock; closing it drops its shared lock.
        close(directoryFd);
        directoryFd = -1;
    }
    int fd = -1;
    const DWORD error = OpenUserDirectory(uid, use, fd);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Age-based cleaners (systemd-tmpfiles) pass over a directory on which a BSD lock is held,
    // and everything below it: every process that uses the directory holds a shared one.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    // /proc/self/fd/<fd> is the directory itself unless /proc is missing or closed to a process
    // that changed its user without exec.
    char probe[sizeof kProcFds + 16];
    snprintf(probe, sizeof probe, "%s%d", kProcFds, fd);
    struct stat viaProc, direct;
    throughDescriptor = stat(probe, &viaProc) == 0 && fstat(fd, &direct) == 0 &&
                        viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
    directoryFd = fd;
    directoryUid = uid;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD PipeDirectory::OpenNameDirectory(const char* key, Use use, int& fd) {
    std::lock_guard<std::mutex> guard(directoryLock);
    const DWORD error = EnsureDirectory(use);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int opened = openat(directoryFd, key, kFlags);
    // Made only when missing, so that a server's next instance of a name costs no call for it.
    if (opened < 0 && errno == ENOENT && use == Use::kServe) {
        if (mkdirat(directoryFd, key, 0700) != 0 && errno != EEXIST) {
            const int failure = errno;
            return Refuse(ErrorFromErrno(failure),
                          "The pipe directory %s cannot hold another name: %s.", directoryPath,
                          strerror(failure));
        }
        opened = openat(directoryFd, key, kFlags);
    }
    if (opened < 0) {
        return ErrorFromErrno(errno);
    }
    fd = opened;
    return ERROR_SUCCESS;
}

void PipeDirectory::RemoveNameDirectory(const char* key) {
    std::lock_guard<std::mutex> guard(directoryLock);
    if (directoryFd >= 0) {
        unlinkat(directoryFd, key, AT_REMOVEDIR);
    }
}

DWORD PipeDirectory::EntryFailure(int error, const char* key, const char* entry,
                                  const char* doing) {
    char path[PATH_MAX + 2 * PipeDirectory::kMaxEntryLength];
    {
        std::lock_guard<std::mutex> guard(directoryLock);
        snprintf(path, sizeof path, "%s/%.48s/%.63s", directoryPath, key, entry);
    }
    return Refuse(ErrorFromErrno(error), "The pipe file %s cannot be %s: %s.", path, doing,
                  strerror(error));
}

size_t PipeDirectory::NextNames(char (*keys)[kNameKeyLength + 1], size_t count) {
    std::lock_guard<std::mutex> guard(directoryLock);
    if (directoryFd < 0) {
        return 0;
    }
    const int cursor =
        openat(directoryFd, kSweepEntry, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (cursor < 0) {
        return 0;
    }
    size_t found = 0;
    const int listing = flock(cursor, LOCK_EX | LOCK_NB) == 0
                            ? openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : -1;
    off64_t position = 0;
    if (listing >= 0 && pread(cursor, &position, sizeof position, 0) == sizeof position &&
        lseek64(listing, position, SEEK_SET) < 0) {
        position = 0;
        lseek64(listing, 0, SEEK_SET);
    }
    alignas(dirent64) char buffer[1024];
    const ssize_t got = listing >= 0 ? getdents64(listing, buffer, sizeof buffer) : -1;
    // The end of the directory: the next reader starts again at its beginning.
    off64_t next = 0;
    for (ssize_t at = 0; at < got && found < count;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        const size_t length = strlen(entry->d_name);
        if (length == kNameKeyLength && strspn(entry->d_name, "0123456789abcdef") == length) {
            memcpy(keys[found++], entry->d_name, length + 1);
        }
        next = entry->d_off;
        at += entry->d_reclen;
    }
    if (got >= 0) {
        pwrite(cursor, &next, sizeof next, 0);
    }
    if (listing >= 0) close(listing);
    close(cursor);
    return found;
}

void PipeDirectory::NamePath(const char* key, char* path, size_t size) {
    std::lock_guard<std::mutex> guard(directoryLock);
    const int written = directoryFd >= 0 ? snprintf(path, size, "%s/%s", directoryPath, key) : -1;
    if (written < 0 || static_cast<size_t>(written) >= size) {
        path[0] = '\0';
    }
}

DWORD PipeDirectory::EntryAddress(int nameFd, const char* key, const char* entry,
                                  sockaddr_un& address, socklen_t& length) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::lock_guard<std::mutex> guard(directoryLock);
    const int written = throughDescriptor ? snprintf(address.sun_path, sizeof address.sun_path,
                                                     "%s%d/%s", kProcFds, nameFd, entry)
                                          : snprintf(address.sun_path, sizeof address.sun_path,
                                                     "%s/%s/%s", directoryPath, key, entry);
    if (written < 0 || static_cast<size_t>(written) >= sizeof address.sun_path) {
        return Refuse(ERROR_FILENAME_EXCED_RANGE,
                      "The pipe directory %s is too long a path for a socket address, and %s.",
                      directoryPath, "/proc/self/fd cannot stand in for it");
    }
    length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(written) + 1);
    return ERROR_SUCCESS;
}

}  // namespace standin
