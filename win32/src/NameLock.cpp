// The lock files of a pipe name: flock for the creators, byte locks for the instances.
#include "NameLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Internal.h"

namespace standin {

namespace {

// The byte locks lie beyond the record, which they never touch.
constexpr off_t kLiveBase = 1 << 20;
constexpr off_t kListeningBase = kLiveBase + NameLock::kIndexSpace;

constexpr uint32_t kMagic = 0x31534e57;  // "WNS1"

struct Record {
    uint32_t magic;
    uint32_t flags;
    uint32_t maxInstances;
    uint32_t outBufferSize;
    uint32_t inBufferSize;
    uint32_t next;
};

off_t Base(NameLock::Region region) {
    return region == NameLock::Region::kLive ? kLiveBase : kListeningBase;
}

}  // namespace

NameLock::~NameLock() { Close(); }

void NameLock::EntryName(const char* key, const char* suffix,
                         char (&entry)[PipeDirectory::kMaxEntryLength]) {
    snprintf(entry, sizeof entry, "%s.%s", key, suffix);
}

DWORD NameLock::OpenForCreation(const char* key) {
    char live[PipeDirectory::kMaxEntryLength];
    char listening[PipeDirectory::kMaxEntryLength];
    EntryName(key, "lock", live);
    EntryName(key, "listen", listening);
    for (;;) {
        DWORD error = PipeDirectory::OpenEntry(live, O_RDWR | O_CREAT, 0600, liveFd_);
        if (error == ERROR_SUCCESS) {
            error = LockCreation();
        }
        struct stat info;
        if (error == ERROR_SUCCESS && fstat(liveFd_, &info) != 0) {
            error = ErrorFromErrno(errno);
        }
        if (error == ERROR_SUCCESS && info.st_nlink == 0) {
            // Removed by the last instance while this creator waited for it.
            Close();
            continue;
        }
        // Under the creators' lock, so that the two files belong together.
        if (error == ERROR_SUCCESS) {
            error = PipeDirectory::OpenEntry(listening, O_RDWR | O_CREAT, 0600, listenFd_);
        }
        if (error != ERROR_SUCCESS) {
            Close();
        }
        return error;
    }
}

DWORD NameLock::OpenListening(const char* key) {
    char entry[PipeDirectory::kMaxEntryLength];
    EntryName(key, "listen", entry);
    return PipeDirectory::OpenEntry(entry, O_RDONLY, 0, listenFd_);
}

DWORD NameLock::OpenLive(const char* key) {
    char entry[PipeDirectory::kMaxEntryLength];
    EntryName(key, "lock", entry);
    return PipeDirectory::OpenEntry(entry, O_RDONLY, 0, liveFd_);
}

void NameLock::CloseListening() {
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
}

void NameLock::Close() {
    CloseListening();
    if (liveFd_ >= 0) {
        close(liveFd_);
        liveFd_ = -1;
    }
}

DWORD NameLock::LockCreation() {
    while (flock(liveFd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

void NameLock::UnlockCreation() { flock(liveFd_, LOCK_UN); }

DWORD NameLock::SettleForClient(const char* key) {
    for (;;) {
        Close();
        DWORD error = OpenLive(key);
        while (error == ERROR_SUCCESS && flock(liveFd_, LOCK_SH) != 0) {
            if (errno != EINTR) {
                error = ErrorFromErrno(errno);
            }
        }
        struct stat info;
        if (error == ERROR_SUCCESS && fstat(liveFd_, &info) != 0) {
            error = ErrorFromErrno(errno);
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (info.st_nlink == 0) {
            // Removed by the last instance meanwhile: the name may have new files.
            continue;
        }
        // With the creators' lock shared, the listening file is the one that belongs to it;
        // missing only while no instance has ever listened beside this live file.
        error = OpenListening(key);
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
}

bool NameLock::LockIfLast() {
    DWORD error = ERROR_SUCCESS;
    auto any = [](uint32_t) { return true; };
    // Another instance that lives now keeps the files; only the last one takes the lock to look
    // again, since a creator may be about to take a number.
    if (ForEachHeld(Region::kLive, 0, kIndexSpace, any, error) || error != ERROR_SUCCESS ||
        LockCreation() != ERROR_SUCCESS) {
        return false;
    }
    if (ForEachHeld(Region::kLive, 0, kIndexSpace, any, error) || error != ERROR_SUCCESS) {
        UnlockCreation();
        return false;
    }
    return true;
}

void NameLock::RemoveFiles(const char* key) {
    struct stat info;
    // Still linked means it is the file at the name: nothing ever renames a lock file.
    if (fstat(liveFd_, &info) == 0 && info.st_nlink > 0) {
        char entry[PipeDirectory::kMaxEntryLength];
        EntryName(key, "listen", entry);
        PipeDirectory::RemoveEntry(entry);
        EntryName(key, "lock", entry);
        PipeDirectory::RemoveEntry(entry);
    }
}

bool NameLock::FindHeld(Region region, uint32_t begin, uint32_t end, uint32_t& index,
                        DWORD& error) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = Base(region) + begin;
    probe.l_len = end - begin;
    if (fcntl(RegionFd(region), F_OFD_GETLK, &probe) != 0) {
        error = ErrorFromErrno(errno);
        return false;
    }
    if (probe.l_type == F_UNLCK) {
        return false;
    }
    const off_t start = probe.l_start < Base(region) + begin ? Base(region) + begin : probe.l_start;
    index = static_cast<uint32_t>(start - Base(region));
    return true;
}

bool NameLock::Hold(Region region, uint32_t index) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = Base(region) + index;
    lock.l_len = 1;
    return fcntl(RegionFd(region), F_OFD_SETLK, &lock) == 0;
}

void NameLock::Drop(Region region, uint32_t index) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = Base(region) + index;
    lock.l_len = 1;
    fcntl(RegionFd(region), F_OFD_SETLK, &lock);
}

DWORD NameLock::ReadRecord(PipeMeta& meta, uint32_t& next) {
    Record record{};
    const ssize_t got = pread(listenFd_, &record, sizeof record, 0);
    if (got < 0) {
        return ErrorFromErrno(errno);
    }
    // Written before the first instance takes its number, so whole while any instance lives.
    if (got != sizeof record || record.magic != kMagic) {
        return ERROR_ACCESS_DENIED;
    }
    meta.message = (record.flags & 1) != 0;
    meta.maxInstances = record.maxInstances;
    meta.outBufferSize = record.outBufferSize;
    meta.inBufferSize = record.inBufferSize;
    next = record.next;
    return ERROR_SUCCESS;
}

DWORD NameLock::WriteRecord(const PipeMeta& meta, uint32_t next) {
    const Record record{
        kMagic, meta.message ? 1u : 0u, meta.maxInstances, meta.outBufferSize, meta.inBufferSize,
        next};
    const ssize_t put = pwrite(listenFd_, &record, sizeof record, 0);
    if (put != sizeof record) {
        return put < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

DWORD NameLock::WriteNext(uint32_t next) {
    const ssize_t put = pwrite(listenFd_, &next, sizeof next, offsetof(Record, next));
    if (put != sizeof next) {
        return put < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

}  // namespace standin
