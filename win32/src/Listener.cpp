// Server instances and client opens over pathname sockets in the user's pipe directory.
#include "Listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "Internal.h"
#include "RingLink.h"

namespace standin {

namespace {

// The largest exact limit; PIPE_UNLIMITED_INSTANCES above it.
constexpr uint32_t kMaxLimited = PIPE_UNLIMITED_INSTANCES - 1;
// How often a failed open looks at the ready log again when instances became ready meanwhile,
// before it waits for the creators as when the log cannot tell.
constexpr int kQuickRounds = 4;
// How long a waiting client sleeps on the ready log before it looks whether the name still
// exists, and pauses before it lets its caller try a name without the log.
constexpr int64_t kRecheckMillis = 50;
constexpr int64_t kUnloggedPauseMillis = 1;

}  // namespace

bool PeerUid(int fd, uint32_t& uid, uint32_t& pid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    uid = static_cast<uint32_t>(credentials.uid);
    pid = static_cast<uint32_t>(credentials.pid);
    return true;
}

Listener::Listener(const char* key) { memcpy(key_, key, sizeof key_); }

Listener::~Listener() {
    Shutdown();
    if (listenFd_ >= 0) {
        close(listenFd_);
    }
}

DWORD Listener::Create(const char* key, bool first, PipeMeta& meta, Listener*& result) {
    auto* listener = new (std::nothrow) Listener(key);
    if (listener == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD error = listener->Open(first, meta);
    if (error != ERROR_SUCCESS) {
        // The destructor is the one way out: it releases whatever Open had taken.
        delete listener;
        return error;
    }
    result = listener;
    return ERROR_SUCCESS;
}

DWORD Listener::Open(bool first, PipeMeta& meta) {
    // Descriptions of the creator's own, for the creators' lock and the kernel's answers about
    // held numbers, which the shared ones would not give; closed once the instance is made.
    NameLock creator;
    DWORD error = creator.OpenForCreation(key_);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Joined at once when the process has instances beside this lock file: their listening
    // file is the one beside it, and the creator need not open it.
    files_ = InstanceFiles::Find(creator);
    if (files_ == nullptr) {
        error = creator.OpenListeningForCreation();
    }
    if (error == ERROR_SUCCESS) {
        error = TakeNumber(creator, first, meta);
    }
    if (error == ERROR_SUCCESS) {
        error = Bind(creator);
    }
    // An instance that failed before it held a number leaves the files of a name that no
    // instance holds as the last close would leave them: removed.
    DWORD probe = ERROR_SUCCESS;
    if (error != ERROR_SUCCESS && files_ == nullptr &&
        !creator.ForEachHeld(
            NameLock::Region::kLive, 0, NameLock::kIndexSpace, [](uint32_t) { return true; },
            probe) &&
        probe == ERROR_SUCCESS) {
        creator.RemoveFiles();
    }
    creator.UnlockCreation();
    creator.Close();
    // A new name: a moment to reclaim some of those whose instances all died.
    if (error == ERROR_SUCCESS && index_ == 0 && made_) {
        NameLock::ReclaimDeadNames(key_);
    }
    return error;
}

bool Listener::HoldNumber(const NameLock& creator, uint32_t index, DWORD& error) {
    error = ERROR_SUCCESS;
    if (files_ == nullptr) {
        files_ = InstanceFiles::Make(creator, error);
        if (files_ == nullptr) {
            return false;
        }
    }
    if (files_->Lock().Hold(NameLock::Region::kLive, index)) {
        index_ = index;
        numbered_ = true;
        files_->CountNumber();
        return true;
    }
    if (errno != EAGAIN && errno != EACCES) {
        error = ErrorFromErrno(errno);
    }
    return false;
}

// With the creation lock held, so that counting the instances and taking a number are one step.
DWORD Listener::TakeNumber(NameLock& creator, bool first, PipeMeta& meta) {
    auto any = [](uint32_t) { return true; };
    DWORD error = ERROR_SUCCESS;
    // An instance of this process beside the lock file says so without a call.
    const bool exists =
        (files_ != nullptr && files_->HoldsNumbers()) ||
        creator.ForEachHeld(NameLock::Region::kLive, 0, NameLock::kIndexSpace, any, error);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!exists) {
        // The record is written before the number is taken: a crash in between leaves a record
        // that no live instance vouches for, which the next first instance overwrites.
        made_ = true;
        // Whatever sockets the lock file's instances left are a dead process's.
        creator.RemoveStaleSockets();
        error = creator.WriteRecord(meta, 1);
        if (error == ERROR_SUCCESS && !HoldNumber(creator, 0, error) && error == ERROR_SUCCESS) {
            error = ERROR_PIPE_BUSY;
        }
        return error;
    }
    if (first) {
        return ERROR_ACCESS_DENIED;
    }
    PipeMeta existing;
    existing.uid = meta.uid;
    uint32_t next = 0;
    error = creator.ReadRecord(existing, next);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Later instances take the type, limit and sizes of the first.
    if (existing.message != meta.message) {
        return ERROR_ACCESS_DENIED;
    }
    meta = existing;
    if (existing.maxInstances <= kMaxLimited) {
        bool taken[kMaxLimited] = {};
        uint32_t count = 0;
        creator.ForEachHeld(
            NameLock::Region::kLive, 0, existing.maxInstances,
            [&](uint32_t index) {
                taken[index] = true;
                ++count;
                return false;
            },
            error);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (count >= existing.maxInstances) {
            return ERROR_PIPE_BUSY;
        }
        uint32_t index = 0;
        while (taken[index]) {
            ++index;
        }
        if (!HoldNumber(creator, index, error)) {
            return error != ERROR_SUCCESS ? error : ERROR_PIPE_BUSY;
        }
        return ERROR_SUCCESS;
    }
    // Unlimited: the number after the one given last, so that a name with many live instances
    // finds a free number at the first try; numbers come round again once the name has no
    // instance or the space wraps. The creator's descriptions show the numbers that this
    // process's instances hold on the shared ones, which a lock taken there would not.
    for (uint32_t tried = 0; tried < NameLock::kIndexSpace; ++tried) {
        const uint32_t index = (next + tried) % NameLock::kIndexSpace;
        if (creator.ForEachHeld(NameLock::Region::kLive, index, index + 1, any, error)) {
            continue;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (HoldNumber(creator, index, error)) {
            return creator.WriteNext((index + 1) % NameLock::kIndexSpace);
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_PIPE_BUSY;
}

void Listener::EntryName(char (&entry)[PipeDirectory::kMaxEntryLength]) const {
    files_->Lock().InstanceEntry(index_, entry);
}

DWORD Listener::Bind(NameLock& creator) {
    NameLock& lock = files_->Lock();
    char entry[PipeDirectory::kMaxEntryLength];
    EntryName(entry);
    sockaddr_un address;
    socklen_t length = 0;
    DWORD error = PipeDirectory::EntryAddress(lock.DirectoryFd(), key_, entry, address, length);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        return ErrorFromErrno(errno);
    }
    int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length);
    // With the instance's number held in the lock file that names the address, no live instance
    // uses it: a socket file there is a dead process's and may go.
    if (bound != 0 && errno == EADDRINUSE) {
        bound = unlinkat(lock.DirectoryFd(), entry, 0) == 0 || errno == ENOENT
                    ? bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length)
                    : -1;
    }
    if (bound != 0) {
        return PipeDirectory::EntryFailure(errno, key_, entry, "bound");
    }
    linked_ = true;
    // A backlog of 0 holds one connection: the client that finds the instance free.
    if (listen(listenFd_, 0) != 0) {
        return ErrorFromErrno(errno);
    }
    listening_ = lock.Hold(NameLock::Region::kListening, index_);
    if (!listening_) {
        return ErrorFromErrno(errno);
    }
    // Beyond the numbers, for the instance's life: clients of this instance may offer a ring.
    rings_ = RingSwitchFor(key_);
    if (rings_ == RingSwitch::kOn) {
        beyond_ = lock.Hold(NameLock::Region::kLive, NameLock::kIndexSpace + index_);
    }
    // Through the creator's mapping of the log, which it has until it closes.
    creator.AnnounceReady(index_);
    return ERROR_SUCCESS;
}

DWORD Listener::Relisten() {
    char entry[PipeDirectory::kMaxEntryLength];
    EntryName(entry);
    Unlink();
    sockaddr_un address;
    socklen_t length = 0;
    DWORD error =
        PipeDirectory::EntryAddress(files_->Lock().DirectoryFd(), key_, entry, address, length);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const int fresh = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fresh < 0) {
        return ErrorFromErrno(errno);
    }
    if (bind(fresh, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error = ErrorFromErrno(errno);
    } else {
        linked_ = true;
        // The fresh socket takes the old one's descriptor number, which threads may be polling;
        // the old socket, shut already, goes with the replaced descriptor.
        if (listen(fresh, 0) != 0 || dup3(fresh, listenFd_, O_CLOEXEC) < 0) {
            error = ErrorFromErrno(errno);
        } else {
            shut_ = false;
            files_->Lock().AnnounceReady(index_);
        }
    }
    close(fresh);
    return error;
}

int Listener::TakeOverListeningNumber(int fd) {
    // dup3 closes the listening socket (shut and unlinked already) as it replaces it. Should it
    // fail, both stay open, as they did before this instance gave its listening socket up.
    if (dup3(fd, listenFd_, O_CLOEXEC) < 0) {
        return fd;
    }
    close(fd);
    const int taken = listenFd_;
    listenFd_ = -1;
    return taken;
}

Listener::AcceptResult Listener::TryAccept(uint32_t uid, int& client, uint32_t& clientPid,
                                           DWORD& error) {
    for (;;) {
        if (files_ == nullptr || listenFd_ < 0) {
            error = ERROR_BROKEN_PIPE;
            return AcceptResult::kFailed;
        }
        pollfd entry{listenFd_, POLLIN, 0};
        if (poll(&entry, 1, 0) != 1) {
            return AcceptResult::kNone;
        }
        // Refuse further clients before taking this one, so that none can slip into the
        // queue that accept has just emptied and wait there for nobody.
        shutdown(listenFd_, SHUT_RD);
        shut_ = true;
        // Blocking, for the waiting reads that block in their receive; every other call on
        // the connection says MSG_DONTWAIT.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)) {
            // The client stays queued for a later try, which the refusal of others allows.
            error = ErrorFromErrno(errno);
            return AcceptResult::kFailed;
        }
        uint32_t peer = 0;
        if (fd >= 0 && PeerUid(fd, peer, clientPid) && peer == uid) {
            files_->Lock().Drop(NameLock::Region::kListening, index_);
            listening_ = false;
            Unlink();
            client = TakeOverListeningNumber(fd);
            return AcceptResult::kAccepted;
        }
        // Only root gets past the directory's permissions; a client of another user, or one
        // that went away, is closed and the instance listens afresh.
        if (fd >= 0) {
            close(fd);
        }
        const DWORD failure = Relisten();
        if (failure != ERROR_SUCCESS) {
            Shutdown();
            error = failure;
            return AcceptResult::kFailed;
        }
    }
}

void Listener::Unlink() {
    if (linked_) {
        char entry[PipeDirectory::kMaxEntryLength];
        EntryName(entry);
        unlinkat(files_->Lock().DirectoryFd(), entry, 0);
        linked_ = false;
    }
}

void Listener::Shutdown() {
    if (files_ == nullptr) {
        return;
    }
    // The last instance withdraws under the creators' lock, so that a client that looks now
    // waits and then finds the name gone, not an instance half closed.
    const bool last = files_->LockIfLast();
    // No client looks for it from now on.
    if (listening_) {
        files_->Lock().Drop(NameLock::Region::kListening, index_);
        listening_ = false;
    }
    if (listenFd_ >= 0 && !shut_) {
        shutdown(listenFd_, SHUT_RD);
        shut_ = true;
    }
    // The address goes while the number is still held, so that it cannot be a new instance's.
    Unlink();
    if (last) {
        files_->Lock().RemoveFiles();
    }
    // The last user of the shared files closes them, which gives the creators' lock up too.
    files_->Leave({index_, numbered_, false, beyond_});
    files_ = nullptr;
}

DWORD ConnectToInstance(const char* key, int& fd, PipeMeta& meta, uint32_t& serverPid,
                        bool& offer) {
    fd = -1;
    offer = false;
    NameLock lock;
    const uint32_t uid = static_cast<uint32_t>(geteuid());
    DWORD error = lock.OpenForClient(key, uid);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    const bool ringsWanted = RingSwitchFor(key) == RingSwitch::kOn;
    bool refused = false;
    DWORD failure = ERROR_SUCCESS;
    // A socket whose connect failed is still unconnected and serves for the next try.
    int spare = -1;
    // A connect failed otherwise than for an instance taken or gone: a free one may have failed
    // for want of memory, so the name must not be marked as taken.
    bool uncertain = false;
    // The spare socket is bound to an offering client's name, which it cannot give up.
    bool spareMarked = false;
    // The last instance tried took this client or was found taken by another.
    bool lastTaken = false;
    auto ringAdvertised = [&](uint32_t index) {
        DWORD ignored = ERROR_SUCCESS;
        return lock.ForEachHeld(
            NameLock::Region::kLive, NameLock::kIndexSpace + index,
            NameLock::kIndexSpace + index + 1, [](uint32_t) { return true; }, ignored);
    };
    auto tryInstance = [&](uint32_t index) {
        lastTaken = false;
        const bool advertised = ringsWanted && ringAdvertised(index);
        if (spare >= 0 && spareMarked && !advertised) {
            close(spare);
            spare = -1;
        }
        if (spare < 0) {
            spareMarked = false;
            spare = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (spare < 0) {
                failure = ErrorFromErrno(errno);
                return true;
            }
        }
        if (advertised && !spareMarked) {
            spareMarked = MarkOfferingClient(spare);
        }
        sockaddr_un address;
        socklen_t length = 0;
        DWORD addressError = lock.ClientAddress(index, true, address, length);
        if (addressError != ERROR_SUCCESS) {
            failure = addressError;
            return true;
        }
        int connected = connect(spare, reinterpret_cast<sockaddr*>(&address), length);
        // Nothing at the path: the instance went, or the user's directory was renamed and its
        // path leads elsewhere now; the descriptor leads to the directory that was checked.
        if (connected != 0 && errno == ENOENT && lock.HasClientPath()) {
            addressError = lock.ClientAddress(index, false, address, length);
            if (addressError != ERROR_SUCCESS) {
                failure = addressError;
                return true;
            }
            connected = connect(spare, reinterpret_cast<sockaddr*>(&address), length);
        }
        if (connected != 0) {
            // Its one place taken, shut for its accept or close, or gone since the search.
            lastTaken = errno == EAGAIN || errno == ECONNREFUSED || errno == ENOENT;
            uncertain = uncertain || !lastTaken;
            return false;
        }
        const int socketFd = spare;
        spare = -1;
        uint32_t serverUid = 0;
        if (!PeerUid(socketFd, serverUid, serverPid) || serverUid != uid) {
            close(socketFd);
            refused = true;
            return false;
        }
        fd = socketFd;
        lastTaken = true;
        // Still advertised once connected: the instance that took the connection is the one
        // that advertised, since a later one of that number binds only after it has gone.
        offer = spareMarked && ringAdvertised(index);
        return true;
    };
    auto searching = [&] {
        return fd < 0 && !refused && failure == ERROR_SUCCESS && error == ERROR_SUCCESS;
    };
    // The instances that the ready log names after version `from` and no client took, the
    // oldest first, so that the mark can follow the clients that take them, when `logged` and
    // it still names them all; else the newest one and then every listening one, whose file is
    // opened only then.
    // An instance of the log that took this client, or was found taken, is marked so in its
    // slot, and later clients pass over it.
    auto tryReady = [&](const ReadyLog::Ready& ready) {
        const bool done = tryInstance(ready.index);
        if (lastTaken) {
            lock.Ready().MarkSlotTaken(ready.version);
        }
        return done;
    };
    auto search = [&](bool logged, uint64_t from, uint64_t to) {
        ReadyLog::Ready ready[ReadyLog::kSlots];
        uint32_t count = 0;
        if (logged && lock.Ready().ReadySince(from, to, ready, count)) {
            for (uint32_t i = 0; i < count && !tryReady(ready[i]); ++i) {
            }
            return;
        }
        if (logged && to > 0 && lock.Ready().ReadySince(to - 1, to, ready, count) && count > 0 &&
            tryReady(ready[0])) {
            return;
        }
        error = lock.OpenListeningForClient();
        const bool marks = to > 0 && lock.Ready().IsMapped();
        auto tryListening = [&](uint32_t index) {
            const bool done = tryInstance(index);
            if (marks && lastTaken) {
                lock.Ready().MarkIndexTaken(index, to);
            }
            return done;
        };
        if (error == ERROR_SUCCESS) {
            lock.ForEachHeld(NameLock::Region::kListening, 0, NameLock::kIndexSpace, tryListening,
                             error);
        }
    };
    auto anyLives = [&] {
        return lock.ForEachHeld(
            NameLock::Region::kLive, 0, NameLock::kIndexSpace, [](uint32_t) { return true; },
            error);
    };
    // Every instance that was ready at `version` has been tried.
    const bool logged = lock.MapReadyLog();
    uint64_t version = logged ? lock.Ready().Version() : 0;
    search(logged, logged ? lock.Ready().AllTakenAt() : 0, version);
    bool exists = false;
    bool settled = !searching();
    // Without a creator at work no instance is half made, and an instance that became ready
    // since the search moved the version on (each announces itself once it listens, while its
    // creator is still marked): when the version stayed, every instance found taken is taken
    // still, since only a new listen frees one, and the open is busy without the creators'
    // wait and second search. The version it was found at tells later clients to try only the
    // instances ready since.
    for (int round = 0; logged && !settled && round < kQuickRounds; ++round) {
        // The processor given up once first: a server that has just handed an instance over is
        // about to make the next, and clients that fail without pause on a loaded machine would
        // otherwise keep it from running, as the connects that a failed open used to make did
        // not.
        if (round == 0) {
            sched_yield();
        }
        // A creator is looked for on both sides of the probe of the numbers: the last instance
        // that closes holds the creators' mark until it drops its number, and both go at once,
        // so a number seen held with no mark before or after it is an instance that was made
        // and is not being closed.
        const bool creatorBefore = lock.CreatorWaiting();
        exists = anyLives();
        if (error != ERROR_SUCCESS || !exists || creatorBefore || lock.CreatorWaiting()) {
            // Missing when no number is held, which is one probe at one moment.
            settled = error != ERROR_SUCCESS || !exists;
            break;
        }
        const uint64_t now = lock.Ready().Version();
        if (now == version) {
            if (!uncertain) {
                lock.Ready().MarkAllTaken(version);
            }
            settled = true;
            break;
        }
        search(true, version, now);
        version = now;
        settled = !searching();
    }
    if (!settled) {
        // No instance took the client. One being made holds its number before it listens: wait
        // briefly for the creators to finish and look again, so that a new pipe is not reported
        // busy half-made. Then busy when any instance lives, missing when none does: one probe,
        // so a name that has an instance at every moment is never reported missing. A creator
        // that does not finish within the wait is passed over: its half-made instance counts as
        // busy, as Windows never makes an open wait.
        const uint64_t generation = lock.Generation();
        bool creatorsOut = false;
        error = lock.OpenAfterCreators(key, creatorsOut);
        // With the creators out and the same files, only instances ready since the first search
        // need a try, and if none is free the version is one at which all were taken.
        const bool relogged = error == ERROR_SUCCESS && creatorsOut && lock.MapReadyLog();
        const uint64_t now = relogged ? lock.Ready().Version() : 0;
        if (error == ERROR_SUCCESS && lock.IsListeningOpen()) {
            search(relogged && logged && lock.Generation() == generation, version, now);
        }
        if (searching()) {
            exists = anyLives();
            if (relogged && exists && error == ERROR_SUCCESS && !uncertain) {
                lock.Ready().MarkAllTaken(now);
            }
        }
        // Held for the second search and the probe only, so that clients keep creators out as
        // briefly as they can.
        if (creatorsOut) {
            lock.UnlockCreation();
        }
    }
    if (spare >= 0) {
        close(spare);
    }
    // The instances this client and others took since the mark need no try by later clients.
    if (lock.Ready().IsMapped()) {
        lock.Ready().AdvanceMark(lock.Ready().Version());
    }
    if (failure != ERROR_SUCCESS || error != ERROR_SUCCESS) {
        if (fd >= 0) close(fd);
        fd = -1;
        return failure != ERROR_SUCCESS ? failure : error;
    }
    if (fd < 0) {
        if (refused) {
            return ERROR_ACCESS_DENIED;
        }
        return exists ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    }
    // Read after the connection: the record cannot change while the instance we reached lives.
    meta.uid = uid;
    error = lock.ReadRecordForClient(meta);
    if (error != ERROR_SUCCESS) {
        close(fd);
        fd = -1;
    }
    return error;
}

DWORD WaitForInstance(const char* key, DWORD milliseconds) {
    NameLock lock;
    DWORD error = lock.OpenForClient(key, static_cast<uint32_t>(geteuid()));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const bool logged = lock.MapReadyLog();
    while (true) {
        // Read before the look, so that an instance announced after it ends the sleep below.
        const uint64_t version = logged ? lock.Ready().Version() : 0;
        const bool exists = lock.ForEachHeld(
            NameLock::Region::kLive, 0, NameLock::kIndexSpace, [](uint32_t) { return true; },
            error);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (!exists) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Only a new listen frees an instance, and each moves the version on: at the version at
        // which every instance was found taken, none is free, and the mark moves up to it over
        // the instances that clients took since. Any other version may have made one ready
        // (CreateFileW then tells, as after WaitNamedPipe on Windows).
        if (logged && lock.Ready().AdvanceMark(version) != version) {
            return ERROR_SUCCESS;
        }
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!forever && left <= 0) {
            return ERROR_SEM_TIMEOUT;
        }
        // Without the log nothing announces an instance: a short pause, then the caller tries.
        if (!logged) {
            const int64_t pause =
                forever ? kUnloggedPauseMillis : std::min<int64_t>(left, kUnloggedPauseMillis);
            const timespec length{0, static_cast<long>(pause * 1000000)};
            nanosleep(&length, nullptr);
            return ERROR_SUCCESS;
        }
        // Woken by the next announce; the looks between sleeps end the wait of one whose name
        // went away, or whose sleep a process of the user kept from being woken.
        const int64_t slice = forever ? kRecheckMillis : std::min<int64_t>(left, kRecheckMillis);
        lock.Ready().WaitPast(version, static_cast<uint32_t>(slice));
    }
}

}  // namespace standin
