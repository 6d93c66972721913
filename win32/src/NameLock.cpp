// The lock file of a pipe name: flock for the creators, byte locks for the instances.
#include "NameLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "Internal.h"
#include "PipeDirectory.h"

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

DWORD NameLock::Open(const char* key, bool create) {
    char entry[PipeDirectory::kMaxEntryLength];
    snprintf(entry, sizeof entry, "%s.lock", key);
    return PipeDirectory::OpenEntry(entry, create ? O_RDWR | O_CREAT : O_RDONLY, 0600, fd_);
}

void NameLock::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

DWORD NameLock::LockCreation() {
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return ErrorFromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

void NameLock::UnlockCreation() { flock(fd_, LOCK_UN); }

bool NameLock::FindHeld(Region region, uint32_t begin, uint32_t end, uint32_t& index,
                        DWORD& error) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = Base(region) + begin;
    probe.l_len = end - begin;
    if (fcntl(fd_, F_OFD_GETLK, &probe) != 0) {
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
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = Base(region) + index;
    lock.l_len = 1;
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

void NameLock::Drop(Region region, uint32_t index) {
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = Base(region) + index;
    lock.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &lock);
}

DWORD NameLock::ReadRecord(PipeMeta& meta, uint32_t& next) {
    Record record{};
    const ssize_t got = pread(fd_, &record, sizeof record, 0);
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
    const Record record{kMagic,          meta.message ? 1u : 0u, meta.maxInstances,
                        meta.outBufferSize, meta.inBufferSize,   next};
    const ssize_t put = pwrite(fd_, &record, sizeof record, 0);
    if (put != sizeof record) {
        return put < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

DWORD NameLock::WriteNext(uint32_t next) {
    const ssize_t put = pwrite(fd_, &next, sizeof next, offsetof(Record, next));
    if (put != sizeof next) {
        return put < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

}  // namespace standin
