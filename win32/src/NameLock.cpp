// The lock files of a pipe name: flock for the creators, byte locks for the instances.
#include "NameLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Internal.h"

namespace standin {

namespace {

// The byte locks lie beyond the record, which they never touch.
constexpr off_t kLiveBase = 1 << 20;
constexpr off_t kListeningBase = kLiveBase + NameLock::kIndexSpace;

// How long a client waits for creators at work before it looks without them: long enough for a
// creator that runs to finish on a loaded machine, where it may wait for a processor for some
// milliseconds, and short enough that a stopped one costs an open little. The first part of the
// wait yields, the rest sleeps in short steps, so that the creator gets a processor.
constexpr long long kCreatorWaitNanoseconds = 20'000'000;
constexpr long long kCreatorYieldNanoseconds = 1'000'000;
constexpr timespec kCreatorWaitStep{0, 100'000};
// How often a client opens the name's files afresh when they were removed while it waited.
constexpr int kMaxReopens = 16;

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

bool NameLock::Removed() const {
    struct stat info;
    return fstat(liveFd_, &info) == 0 && info.st_nlink == 0;
}

NameLock::CreatorWait NameLock::WaitBrieflyForCreators() {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(liveFd_, LOCK_SH | LOCK_NB) == 0) {
            if (!Removed()) {
                return CreatorWait::kOut;
            }
            UnlockCreation();
            return CreatorWait::kRemoved;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return CreatorWait::kAtWork;
        }
        // A creator that makes and closes the name's last instance over and over holds the
        // lock nearly all the time, but it removes the files each time: that is progress.
        if (Removed()) {
            return CreatorWait::kRemoved;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited =
            (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (waited >= kCreatorWaitNanoseconds) {
            return CreatorWait::kAtWork;
        }
        // A creator at work finishes within microseconds once it runs: let it run.
        if (waited < kCreatorYieldNanoseconds) {
            sched_yield();
        } else {
            nanosleep(&kCreatorWaitStep, nullptr);
        }
    }
}

DWORD NameLock::OpenAfterCreators(const char* key, bool& creatorsOut) {
    creatorsOut = false;
    for (int opened = 0;; ++opened) {
        Close();
        DWORD error = OpenLive(key);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        const CreatorWait wait = WaitBrieflyForCreators();
        creatorsOut = wait == CreatorWait::kOut;
        // Removed by the last instance while this client waited: the name's files now, if any,
        // are new ones, and a creator that removes them runs. Bounded, so that creators that
        // keep making and removing them cannot keep a client waiting for long either.
        if (wait == CreatorWait::kRemoved && opened < kMaxReopens) {
            continue;
        }
        // Opened after the live file, under the creators' lock when it was had, so that the
        // two files belong together; missing only while no instance has ever listened beside
        // this live file.
        error = OpenListening(key);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
            Close();
            creatorsOut = false;
            return error;
        }
        return ERROR_SUCCESS;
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
