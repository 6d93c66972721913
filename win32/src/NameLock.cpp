// The lock files of a pipe name: flock for the creators, byte locks for the instances.
#include "NameLock.h"

#include <dirent.h>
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
// Every creator holds a shared byte lock here from before it asks for the creators' lock until
// it gives that up, and a client asks for its shared turn only while nobody holds one: flock
// grants a shared lock while an exclusive one waits, so clients that fail and retry without
// pause would otherwise keep the lock shared for ever and the creator out.
constexpr off_t kCreatorsWaiting = kLiveBase - 1;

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

off_t Base(NameLock::Region region) {
    return region == NameLock::Region::kLive ? kLiveBase : kListeningBase;
}

}  // namespace

struct NameLock::Record {
    uint32_t magic;
    uint32_t flags;
    uint32_t maxInstances;
    uint32_t outBufferSize;
    uint32_t inBufferSize;
    uint32_t next;
};

NameLock::~NameLock() { Close(); }

void NameLock::GenerationPrefix(char (&prefix)[24]) const {
    snprintf(prefix, sizeof prefix, "%016llx.", static_cast<unsigned long long>(generation_));
}

void NameLock::InstanceEntry(uint32_t index, char (&entry)[PipeDirectory::kMaxEntryLength]) const {
    snprintf(entry, sizeof entry, "%016llx.%u", static_cast<unsigned long long>(generation_),
             index);
}

DWORD NameLock::OpenLive(const char* key, PipeDirectory::Use use) {
    snprintf(key_, sizeof key_, "%s", key);
    DWORD error = ERROR_SUCCESS;
    if (nameFd_ < 0) {
        error = PipeDirectory::OpenNameDirectory(key, use, nameFd_);
    }
    if (error == ERROR_SUCCESS) {
        // Clients write too: the ready log's mark of a name found busy.
        const int flags = use == PipeDirectory::Use::kServe ? O_RDWR | O_CREAT : O_RDWR;
        liveFd_ = openat(nameFd_, "lock", flags | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A missing lock file is a missing name; anything else is worth the path.
        error = liveFd_ >= 0      ? ERROR_SUCCESS
                : errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                  : PipeDirectory::EntryFailure(errno, key, "lock", "opened");
    }
    struct stat info;
    if (error == ERROR_SUCCESS && fstat(liveFd_, &info) != 0) {
        error = ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        Close();
        return error;
    }
    generation_ = static_cast<uint64_t>(info.st_ino);
    device_ = static_cast<uint64_t>(info.st_dev);
    size_ = info.st_size;
    return ERROR_SUCCESS;
}

DWORD NameLock::DuplicateOf(const NameLock& other) {
    memcpy(key_, other.key_, sizeof key_);
    generation_ = other.generation_;
    device_ = other.device_;
    size_ = other.size_;
    const int sources[] = {other.nameFd_, other.liveFd_, other.listenFd_};
    int* const targets[] = {&nameFd_, &liveFd_, &listenFd_};
    for (size_t i = 0; i < 3; ++i) {
        if (sources[i] < 0) {
            continue;
        }
        *targets[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 0);
        if (*targets[i] < 0) {
            const DWORD error = ErrorFromErrno(errno);
            Close();
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD NameLock::OpenListeningFile(int flags) {
    char entry[PipeDirectory::kMaxEntryLength];
    char prefix[24];
    GenerationPrefix(prefix);
    snprintf(entry, sizeof entry, "%slisten", prefix);
    listenFd_ = openat(nameFd_, entry, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (listenFd_ >= 0) return ERROR_SUCCESS;
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND
                           : PipeDirectory::EntryFailure(errno, key_, entry, "opened");
}

DWORD NameLock::OpenForCreation(const char* key) {
    for (int made = 0;; ++made) {
        DWORD error = OpenLive(key, PipeDirectory::Use::kServe);
        if (error == ERROR_FILE_NOT_FOUND && made < kMaxReopens) {
            // The name's directory was removed by the last instance after this creator opened
            // it: make it again.
            continue;
        }
        if (error == ERROR_SUCCESS) {
            error = LockCreation();
        }
        if (error == ERROR_SUCCESS && Removed()) {
            // Removed by the last instance while this creator waited for it.
            Close();
            continue;
        }
        // Under the creators' lock, so that only a creator makes the lock file longer: the
        // ready log's page, once, which clients map only once the file holds it.
        if (error == ERROR_SUCCESS && size_ < ReadyLog::kFileSize &&
            ftruncate(liveFd_, ReadyLog::kFileSize) == 0) {
            size_ = ReadyLog::kFileSize;
        }
        // For the record, the next number and the announcement, until UnmapReadyLog.
        if (error == ERROR_SUCCESS) {
            ready_.Map(liveFd_, size_);
        }
        if (error != ERROR_SUCCESS) {
            Close();
        }
        return error;
    }
}

DWORD NameLock::OpenListeningForCreation() {
    // Under the creators' lock, so that the two files belong together.
    return OpenListeningFile(O_RDWR | O_CREAT);
}

DWORD NameLock::OpenForClient(const char* key, uint32_t uid) {
    NameCache::Files borrowed;
    if (NameCache::Borrow(key, uid, borrowed, cacheSlot_)) {
        snprintf(key_, sizeof key_, "%s", key);
        memcpy(namePath_, borrowed.path, sizeof namePath_);
        nameFd_ = borrowed.nameFd;
        liveFd_ = borrowed.liveFd;
        listenFd_ = borrowed.listenFd;
        generation_ = borrowed.generation;
        size_ = borrowed.size;
        ready_.Lend(borrowed.page);
        cached_ = true;
        listenCached_ = listenFd_ >= 0;
        return ERROR_SUCCESS;
    }
    const DWORD error = OpenLive(key, PipeDirectory::Use::kOpen);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    PipeDirectory::NamePath(key, namePath_);
    // Only with the page: a file without it is being made or was made without one, and is
    // opened afresh until it has it.
    if (!ready_.Map(liveFd_, size_)) {
        return ERROR_SUCCESS;
    }
    NameCache::Files files;
    files.nameFd = nameFd_;
    files.liveFd = liveFd_;
    files.page = const_cast<void*>(ready_.Page());
    files.generation = generation_;
    files.size = size_;
    memcpy(files.path, namePath_, sizeof files.path);
    if (NameCache::Keep(key, uid, files, cacheSlot_)) {
        ready_.Disown();
        cached_ = true;
        listenCached_ = false;
    }
    return ERROR_SUCCESS;
}

DWORD NameLock::OpenListeningForClient() {
    if (listenFd_ >= 0) {
        return ERROR_SUCCESS;
    }
    const DWORD error = OpenListeningFile(O_RDONLY);
    if (error == ERROR_SUCCESS && cached_) {
        listenCached_ = NameCache::KeepListening(cacheSlot_, generation_, listenFd_);
    }
    return error;
}

DWORD NameLock::ClientAddress(uint32_t index, bool direct, sockaddr_un& address,
                              socklen_t& length) const {
    char entry[PipeDirectory::kMaxEntryLength];
    InstanceEntry(index, entry);
    if (direct && HasClientPath()) {
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        const int written =
            snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", namePath_, entry);
        if (written > 0 && static_cast<size_t>(written) < sizeof address.sun_path) {
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                            static_cast<size_t>(written) + 1);
            return ERROR_SUCCESS;
        }
    }
    return PipeDirectory::EntryAddress(nameFd_, key_, entry, address, length);
}

void NameLock::ReturnBorrowed() {
    ready_.Unmap();
    if (listenFd_ >= 0 && !listenCached_) {
        close(listenFd_);
    }
    nameFd_ = liveFd_ = listenFd_ = -1;
    cached_ = listenCached_ = false;
    NameCache::Return(cacheSlot_);
}

void NameLock::CloseListening() {
    if (listenFd_ >= 0) {
        if (!listenCached_) close(listenFd_);
        listenFd_ = -1;
        listenCached_ = false;
    }
}

void NameLock::Close() {
    if (cached_) {
        ReturnBorrowed();
        return;
    }
    ready_.Unmap();
    CloseListening();
    if (liveFd_ >= 0) {
        close(liveFd_);
        liveFd_ = -1;
    }
    if (nameFd_ >= 0) {
        close(nameFd_);
        nameFd_ = -1;
    }
}

bool NameLock::MarkCreatorWaiting(short type) {
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = kCreatorsWaiting;
    mark.l_len = 1;
    return fcntl(liveFd_, F_OFD_SETLK, &mark) == 0;
}

bool NameLock::MapReadyLog() { return ready_.IsMapped() || ready_.Map(liveFd_, size_); }

void NameLock::AnnounceReady(uint32_t index) {
    if (ready_.IsMapped()) {
        ready_.Announce(index);
        return;
    }
    // Mapped only for the moment, so that a process with many instances holds no mapping each,
    // and apart from ready_, so that instances that share these files may announce at once.
    ReadyLog log;
    if (log.Map(liveFd_, size_)) {
        log.Announce(index);
    }
}

void NameLock::UnmapReadyLog() { ready_.Unmap(); }

bool NameLock::CreatorWaiting() const {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kCreatorsWaiting;
    probe.l_len = 1;
    // A kernel that cannot say lets the client try the lock, as before there was a mark.
    return fcntl(liveFd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

DWORD NameLock::LockCreation() {
    if (!MarkCreatorWaiting(F_RDLCK)) {
        return ErrorFromErrno(errno);
    }
    while (flock(liveFd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const DWORD error = ErrorFromErrno(errno);
            MarkCreatorWaiting(F_UNLCK);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

void NameLock::UnlockCreation() {
    flock(liveFd_, LOCK_UN);
    // A client's shared turn holds no mark, and dropping none changes nothing.
    MarkCreatorWaiting(F_UNLCK);
}

bool NameLock::Removed() const {
    struct stat info;
    return fstat(liveFd_, &info) == 0 && info.st_nlink == 0;
}

NameLock::CreatorWait NameLock::WaitBrieflyForCreators() {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // A creator that waits for the lock goes first: this client waits as if it held it.
        if (!CreatorWaiting()) {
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
        DWORD error = OpenLive(key, PipeDirectory::Use::kOpen);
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
        error = OpenListeningFile(O_RDONLY);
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

void NameLock::RemoveInstanceFiles(bool all) {
    // A description of its own: a duplicate would share the read position with nameFd_.
    const int listing = openat(nameFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = listing >= 0 ? fdopendir(listing) : nullptr;
    if (directory == nullptr) {
        if (listing >= 0) close(listing);
        return;
    }
    char prefix[24];
    GenerationPrefix(prefix);
    const size_t prefixLength = strlen(prefix);
    while (const dirent* entry = readdir(directory)) {
        const char* rest = entry->d_name + prefixLength;
        if (strncmp(entry->d_name, prefix, prefixLength) != 0) {
            continue;
        }
        // Only the lock file's own: "<G>.<number>" and "<G>.listen".
        const bool socket =
            rest[0] >= '0' && rest[0] <= '9' && strspn(rest, "0123456789") == strlen(rest);
        if (socket || (all && strcmp(rest, "listen") == 0)) {
            unlinkat(nameFd_, entry->d_name, 0);
        }
    }
    closedir(directory);
}

void NameLock::RemoveStaleSockets() { RemoveInstanceFiles(false); }

void NameLock::RemoveFiles() {
    // Every file of this lock file's instances: none lives but the caller, which has withdrawn.
    RemoveInstanceFiles(true);
    struct stat held, named;
    // The lock file only while it is the one at the name: another one is others'.
    if (fstat(liveFd_, &held) == 0 && held.st_nlink > 0 &&
        fstatat(nameFd_, "lock", &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
        unlinkat(nameFd_, "lock", 0);
    }
    PipeDirectory::RemoveNameDirectory(key_);
    // What this process's clients kept of the name goes now, not at their next open of it.
    NameCache::Forget(key_);
}

void NameLock::ReclaimDeadNames(const char* ownKey) {
    char keys[kNamesPerSweep][kNameKeyLength + 1];
    const size_t count = PipeDirectory::NextNames(keys, kNamesPerSweep);
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(keys[i], ownKey) == 0) {
            continue;
        }
        NameLock other;
        const DWORD error = other.OpenLive(keys[i], PipeDirectory::Use::kOpen);
        if (error == ERROR_FILE_NOT_FOUND) {
            // A directory without a lock file: a creator died before making one, or one is
            // about to, and then makes the directory again.
            PipeDirectory::RemoveNameDirectory(keys[i]);
            continue;
        }
        // Taken without waiting: a creator or a client at work means a name in use.
        if (error != ERROR_SUCCESS || flock(other.liveFd_, LOCK_EX | LOCK_NB) != 0 ||
            other.Removed()) {
            continue;
        }
        DWORD probe = ERROR_SUCCESS;
        const bool lives = other.ForEachHeld(
            Region::kLive, 0, kIndexSpace, [](uint32_t) { return true; }, probe);
        if (!lives && probe == ERROR_SUCCESS) {
            other.RemoveFiles();
        }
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

DWORD NameLock::ReadRecordForClient(PipeMeta& meta) {
    uint32_t next = 0;
    if (!ready_.IsMapped()) {
        return ReadRecord(meta, next);
    }
    // The mapped page holds the record: no call. Creators change only its `next`, under their
    // lock, which a client has no use for and does not read.
    Record record{};
    memcpy(&record, ready_.Page(), offsetof(Record, next));
    return RecordToMeta(record, sizeof record, meta);
}

DWORD NameLock::RecordToMeta(const Record& record, ssize_t got, PipeMeta& meta) {
    // Written before the first instance takes its number, so whole while any instance lives.
    if (got != sizeof record || record.magic != kMagic) {
        return ERROR_ACCESS_DENIED;
    }
    meta.message = (record.flags & 1) != 0;
    meta.maxInstances = record.maxInstances;
    meta.outBufferSize = record.outBufferSize;
    meta.inBufferSize = record.inBufferSize;
    return ERROR_SUCCESS;
}

DWORD NameLock::ReadRecord(PipeMeta& meta, uint32_t& next) {
    Record record{};
    ssize_t got = sizeof record;
    if (ready_.IsMapped()) {
        // A creator's read, under the creators' lock, so no other writes `next` meanwhile.
        memcpy(&record, ready_.Page(), sizeof record);
    } else {
        got = pread(liveFd_, &record, sizeof record, 0);
    }
    if (got < 0) {
        return ErrorFromErrno(errno);
    }
    const DWORD error = RecordToMeta(record, got, meta);
    if (error == ERROR_SUCCESS) {
        next = record.next;
    }
    return error;
}

DWORD NameLock::WriteRecord(const PipeMeta& meta, uint32_t next) {
    const Record record{
        kMagic, meta.message ? 1u : 0u, meta.maxInstances, meta.outBufferSize, meta.inBufferSize,
        next};
    const ssize_t put = pwrite(liveFd_, &record, sizeof record, 0);
    if (put != sizeof record) {
        return PipeDirectory::EntryFailure(put < 0 ? errno : ENOSPC, key_, "lock", "written");
    }
    return ERROR_SUCCESS;
}

DWORD NameLock::WriteNext(uint32_t next) {
    if (ready_.IsMapped()) {
        // Under the creators' lock, into the part of the page that the record's write gave
        // storage to, so the store cannot fault for want of space.
        memcpy(static_cast<char*>(ready_.MutablePage()) + offsetof(Record, next), &next,
               sizeof next);
        return ERROR_SUCCESS;
    }
    const ssize_t put = pwrite(liveFd_, &next, sizeof next, offsetof(Record, next));
    if (put != sizeof next) {
        return put < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
    }
    return ERROR_SUCCESS;
}

}  // namespace standin
