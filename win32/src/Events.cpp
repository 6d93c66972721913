// Events and the waits on events and pipe ends.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

#include "CompletionPort.h"
#include "Internal.h"
#include "StandinHooks.h"
#include "Waitable.h"

namespace standin {

namespace {

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState)
        : Waitable(Kind::kEvent, manualReset, initialState) {}
};

std::atomic<long> blockedWaiters{0};
// Off until a test asks for it: the count costs every wait two locked instructions on a line
// that all waiting threads share.
std::atomic<bool> countingWaiters{false};

// How long a poll waits at most while one of its wake-ups has no descriptor: without one, the
// wait looks at the state again this often instead, so that it still ends.
constexpr int kWithoutWakeFdMilliseconds = 10;

// Around one poll of a wait, for BlockedWaiters.
int BlockingPoll(pollfd* fds, nfds_t count, int timeout) {
    if (std::any_of(fds, fds + count, [](const pollfd& entry) { return entry.fd < 0; }) &&
        (timeout < 0 || timeout > kWithoutWakeFdMilliseconds)) {
        timeout = kWithoutWakeFdMilliseconds;
    }
    int ready = 0;
    int error = 0;
    {
        BlockedScope blocked;
        ready = poll(fds, count, timeout);
        error = errno;
    }
    errno = error;
    return ready;
}

// What is left of a wait as the timeout of one poll or socket call: -1 for none, and a limit
// beyond what an int holds (24 days) cut to the most it does, after which the wait goes on.
int PollTimeout(DWORD milliseconds, uint64_t deadline) {
    const DWORD left = MillisecondsLeft(milliseconds, deadline);
    if (left == INFINITE) {
        return -1;
    }
    return left > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// Takes `op` forward once, unless `mayPollFirst` and its last attempt found nothing to move;
// false when it was left for the poll. The owner's reference is the caller's.
bool DriveOnce(PendingOp& op, bool mayPollFirst) {
    std::lock_guard<std::mutex> guard(op.lock);
    if (!op.active) {
        return true;
    }
    if (mayPollFirst && op.pollFirst) {
        return false;
    }
    op.owner->Drive(op);
    return true;
}

bool WaitInCall(PendingOp& op, Waitable* waited, unsigned epoch, int milliseconds) {
    std::unique_lock<std::mutex> guard(op.lock);
    return op.owner->WaitInCall(op, guard, waited, epoch, milliseconds);
}

void UnrefOwners(WaitOpList& ops) {
    for (PendingOp* op : ops) op->owner->Unref();
    ops.clear();
}

void EndWaits(OpOwner* const* owners, size_t count) {
    for (size_t i = 0; i < count; ++i) owners[i]->EndWait();
}

// Appends to `ops` the operations of the owners of `ops[from..]` that are not in the list yet,
// each with a reference to its owner. Throws std::bad_alloc as CollectAttached does.
void AddSiblings(WaitOpList& ops, size_t from) {
    const size_t attached = ops.size();
    for (size_t i = from; i < attached; ++i) {
        PendingOp* siblings[OpOwner::kMaxOperations];
        const size_t count = ops[i]->owner->Operations(siblings);
        for (size_t j = 0; j < count; ++j) {
            if (std::find(ops.begin(), ops.end(), siblings[j]) == ops.end()) {
                ops.push_back(siblings[j]);
                siblings[j]->owner->Ref();
            }
        }
    }
}

// The pipe ends on which the calling thread left a write pending, by handle (a closed one no
// longer resolves): every wait of the thread carries their operations forward, so that a write
// goes on while its thread waits for something else, as the system carries it on Windows. Plain
// values, so that the thread's storage needs no destructor, and few of them, since the library's
// thread-locals must stay within the static TLS that glibc keeps for libraries loaded later
// (else every access becomes a call into the loader); when more ends than it holds have writes
// pending, the oldest is forgotten (a wait that involves that end still carries it).
constexpr size_t kRememberedEnds = 4;
thread_local HANDLE rememberedEnds[kRememberedEnds];
thread_local unsigned char rememberedCount = 0;

static_assert(kWaitOpsInline == (MAXIMUM_WAIT_OBJECTS + kRememberedEnds) * OpOwner::kMaxOperations);
// A wait's descriptors (one per object and per operation), the owners whose wake descriptors are
// among them, and where each operation's socket lies among them: on its stack, as its
// operations are.
using WaitFdList = InlineList<pollfd, MAXIMUM_WAIT_OBJECTS + kWaitOpsInline>;
using WaitOwnerList = InlineList<OpOwner*, kWaitOpsInline>;
using WaitIndexList = InlineList<int, kWaitOpsInline>;

// Calls `add` for every operation of the remembered ends that still have one in progress, and
// forgets the others.
template <class Add>
void VisitRememberedEnds(Add&& add) {
    for (size_t i = 0; i < rememberedCount;) {
        HandleRef ref(rememberedEnds[i]);
        PendingOp* all[OpOwner::kMaxOperations];
        size_t count = 0;
        bool busy = false;
        if (ref && ref.Get()->GetKind() == Object::Kind::kPipe) {
            OpOwner* owner = static_cast<OpOwner*>(static_cast<Waitable*>(ref.Get()));
            count = owner->Operations(all);
            for (size_t j = 0; j < count && !busy; ++j) {
                std::lock_guard<std::mutex> guard(all[j]->lock);
                busy = all[j]->active;
            }
        }
        if (!busy) {
            rememberedEnds[i] = rememberedEnds[--rememberedCount];
            continue;
        }
        for (size_t j = 0; j < count; ++j) add(all[j]);
        ++i;
    }
}

// Gathers the operations attached to `objects` into `ops`, with the other operations of their
// owners and those of the ends the thread left writes pending on, and a reference to each owner,
// notes each object's epoch, and makes room in `fds` for every descriptor a poll of them can need.
// The lists take a heap block only when a wait meets more than they hold on the stack; when they
// cannot, no reference is kept and the wait fails with ERROR_NOT_ENOUGH_MEMORY, as a C call must
// not throw.
bool PrepareWait(Waitable* const* objects, size_t count, unsigned* epochs, WaitOpList& ops,
                 WaitFdList& fds, WaitOwnerList& owners) {
    ops.clear();
    try {
        for (size_t i = 0; i < count; ++i) {
            epochs[i] = objects[i]->CollectAttached(ops);
        }
        VisitRememberedEnds([&](PendingOp* op) {
            if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
                ops.push_back(op);
                op->owner->Ref();
            }
        });
        AddSiblings(ops, 0);
        // One descriptor per object and per operation (its socket or its owner's wake
        // descriptor).
        fds.resize(count + ops.size());
        owners.resize(ops.size());
    } catch (const std::bad_alloc&) {
        UnrefOwners(ops);
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// Whether an operation of `ops` other than `op` is active, each looked at under its lock.
bool OthersActive(PendingOp* const* ops, size_t count, const PendingOp* op) {
    for (size_t i = 0; i < count; ++i) {
        if (ops[i] != op) {
            std::lock_guard<std::mutex> guard(ops[i]->lock);
            if (ops[i]->active) {
                return true;
            }
        }
    }
    return false;
}

// Where a poll's descriptors go: room for one per object and operation, made beforehand, and
// the owners whose wake descriptors are among them (for EndWait).
struct PollSet {
    pollfd* fds;
    size_t count = 0;
    OpOwner** owners;
    size_t ownerCount = 0;

    void AddWake(OpOwner* owner) {
        if (std::find(owners, owners + ownerCount, owner) == owners + ownerCount) {
            fds[count++] = {owner->BeginWait(), POLLIN, 0};
            owners[ownerCount++] = owner;
        }
    }
};

// Adds what announces progress of every operation of `ops` except `skip`: its socket, or, for
// one that another thread's blocking call carries, its owner's wake descriptor. With `where`,
// notes for each operation the index of its socket's entry, or -1.
void AddPollTargets(PendingOp* const* ops, size_t count, const PendingOp* skip, PollSet& set,
                    int* where = nullptr) {
    for (size_t i = 0; i < count; ++i) {
        PendingOp* op = ops[i];
        if (where != nullptr) {
            where[i] = -1;
        }
        if (op == skip) {
            continue;
        }
        std::lock_guard<std::mutex> guard(op->lock);
        short events = 0;
        const int fd = op->active ? op->owner->PollTarget(*op, events) : -1;
        if (fd >= 0) {
            if (where != nullptr) {
                where[i] = static_cast<int>(set.count);
            }
            set.fds[set.count++] = {fd, events, 0};
        } else if (op->active && op->inBlockingCall) {
            set.AddWake(op->owner);
        }
    }
}

// After a poll: an operation whose socket the poll found with nothing to report is not tried
// again until a poll does, so that a wait over many operations (a server's listening
// instances) tries only those that can move instead of every one at each wake-up.
void MarkQuietOperations(PendingOp* const* ops, size_t count, const int* where, const pollfd* fds) {
    for (size_t i = 0; i < count; ++i) {
        if (where[i] < 0) {
            continue;
        }
        PendingOp* op = ops[i];
        std::lock_guard<std::mutex> guard(op->lock);
        if (op->active && !op->inBlockingCall) {
            op->pollFirst = fds[where[i]].revents == 0;
        }
    }
}

DWORD WaitForObjects(Waitable* const* objects, size_t count, DWORD milliseconds) {
    const uint64_t deadline = WaitDeadline(milliseconds);
    // Every operation attached to the objects takes part, however many share one of them, and
    // so do the other operations of their ends. On the stack, not in the thread's storage: a
    // thread-local list would need a destructor, and glibc keeps a library loaded while a
    // thread lives whose thread-local objects of it await theirs.
    WaitOpList ops;
    WaitFdList fds;
    // The owners of operations that another thread's blocking call carries: their wake
    // descriptors tell when it has ended.
    WaitOwnerList owners;
    // Where each operation's socket lies among the descriptors of the poll.
    WaitIndexList where;
    unsigned epochs[MAXIMUM_WAIT_OBJECTS];
    // Until the first poll, an operation whose last attempt found its socket empty (or full)
    // is not tried again: the poll tells when trying is worth a system call. A wait that
    // cannot block tries every operation as before.
    bool mayPollFirst = milliseconds != 0;
    // One blocking call per wait: one that has not ended the wait by its backstop leaves the
    // rest to a poll.
    bool mayBlockInCall = true;
    for (;;) {
        if (!PrepareWait(objects, count, epochs, ops, fds, owners)) {
            return WAIT_FAILED;
        }
        bool leftForPoll = false;
        for (PendingOp* op : ops) {
            leftForPoll |= !DriveOnce(*op, mayPollFirst);
        }
        for (size_t i = 0; i < count; ++i) {
            if (objects[i]->TryConsume()) {
                UnrefOwners(ops);
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        const int timeout = PollTimeout(milliseconds, deadline);
        if (timeout == 0) {
            UnrefOwners(ops);
            // The time ran out before the poll: every operation gets its try before the wait
            // reports the timeout.
            if (leftForPoll) {
                mayPollFirst = false;
                continue;
            }
            return WAIT_TIMEOUT;
        }
        mayPollFirst = false;
        // One transfer on one object, and nothing else of its end in progress: the wait is a
        // blocking receive or send, as a plain socket call.
        if (mayBlockInCall && count == 1 && !ops.empty() &&
            !OthersActive(ops.data(), ops.size(), ops[0]) &&
            WaitInCall(*ops[0], objects[0], epochs[0], timeout)) {
            mayBlockInCall = false;
            UnrefOwners(ops);
            if (objects[0]->TryConsume()) {
                return WAIT_OBJECT_0;
            }
            // It tried the socket just now: the next round polls before trying it again.
            mayPollFirst = true;
            continue;
        }
        // The room was made by PrepareWait: nothing below allocates.
        PollSet set{fds.data(), 0, owners.data(), 0};
        // An object's descriptor is readable while it is set: a completion by another thread
        // sets its target, so the wait wakes even when that thread emptied the socket.
        for (size_t i = 0; i < count; ++i) {
            set.fds[set.count++] = {objects[i]->BeginPoll(epochs[i]), POLLIN, 0};
        }
        // Without room for the indexes, every operation is tried after the poll, as it would
        // be with no marks at all.
        bool marking = true;
        try {
            where.resize(ops.size());
        } catch (const std::bad_alloc&) {
            marking = false;
        }
        AddPollTargets(ops.data(), ops.size(), nullptr, set, marking ? where.data() : nullptr);
        const int ready = BlockingPoll(set.fds, set.count, timeout);
        const int pollError = errno;
        for (size_t i = 0; i < count; ++i) {
            objects[i]->EndPoll();
        }
        EndWaits(set.owners, set.ownerCount);
        if (marking && ready >= 0) {
            MarkQuietOperations(ops.data(), ops.size(), where.data(), set.fds);
            mayPollFirst = true;
        }
        UnrefOwners(ops);
        if (ready < 0 && pollError != EINTR) {
            Fail(ErrorFromErrno(pollError));
            return WAIT_FAILED;
        }
    }
}

}  // namespace

void RememberPendingWrite(HANDLE end) {
    for (size_t i = 0; i < rememberedCount; ++i) {
        if (rememberedEnds[i] == end) return;
    }
    if (rememberedCount == kRememberedEnds) {
        std::copy(rememberedEnds + 1, rememberedEnds + kRememberedEnds, rememberedEnds);
        --rememberedCount;
    }
    rememberedEnds[rememberedCount++] = end;
}

uint64_t NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Deadlines count microseconds and what is left rounds up to whole milliseconds, so that a
// clock tick between taking the deadline and polling cannot end a wait before its time.
uint64_t WaitDeadline(DWORD milliseconds) {
    return milliseconds == INFINITE ? 0 : NowMicroseconds() + uint64_t{milliseconds} * 1000u;
}

DWORD MillisecondsLeft(DWORD milliseconds, uint64_t deadline) {
    if (milliseconds == INFINITE) {
        return INFINITE;
    }
    const uint64_t now = NowMicroseconds();
    if (now >= deadline) {
        return 0;
    }
    const uint64_t left = (deadline - now + 999u) / 1000u;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
}

Waitable::Waitable(Kind kind, bool manualReset, bool initialState)
    : Object(kind), manualReset_(manualReset), set_(initialState), fd_(-1) {}

Waitable::~Waitable() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Waitable::SyncFdLocked() {
    if (fd_ < 0) {
        return;
    }
    uint64_t value = 1;
    const bool set = set_.load(std::memory_order_relaxed);
    if (set && !fdSet_) {
        // Cannot fail: the counter never exceeds 1.
        (void)!write(fd_, &value, sizeof value);
        fdSet_ = true;
    } else if (!set && fdSet_) {
        (void)!read(fd_, &value, sizeof value);
        fdSet_ = false;
    }
}

void Waitable::ChangeLocked(bool set) {
    set_.store(set, std::memory_order_relaxed);
    if (pollers_ > 0) {
        SyncFdLocked();
    }
    if (set && blockedCall_ != nullptr) {
        blockedCall_->owner->InterruptCall(*blockedCall_);
    }
}

void Waitable::WakePollersLocked() {
    // Readable while the object is reset: the next BeginPoll finds the state and drains it.
    if (fd_ >= 0 && !fdSet_) {
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
        fdSet_ = true;
    }
}

void Waitable::Set() {
    // Setting a set object changes nothing (a blocked call on it was interrupted when it became
    // set), so it takes no lock: a transfer that completes at once sets its event, which is set
    // already unless the last transfer on it had to wait.
    if (set_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    ChangeLocked(true);
}

void Waitable::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    ChangeLocked(false);
}

bool Waitable::TryConsume() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!set_.load(std::memory_order_relaxed)) {
        return false;
    }
    if (!manualReset_) {
        ChangeLocked(false);
    }
    return true;
}

int Waitable::BeginPoll(unsigned epoch) {
    std::lock_guard<std::mutex> guard(lock_);
    // Made by the first poll: most objects (the events of transfers that complete at once, an
    // idle pipe end served by a completion port) are never polled, and a descriptor each would
    // bound the number of connections a process can hold. A new eventfd counts nothing, as
    // fdSet_ says; the state is copied into it below.
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ++pollers_;
    SyncFdLocked();
    if (epoch != epoch_) {
        WakePollersLocked();
    }
    return fd_;
}

void Waitable::EndPoll() {
    std::lock_guard<std::mutex> guard(lock_);
    --pollers_;
}

bool Waitable::RegisterBlockedCall(PendingOp* op, unsigned epoch) {
    std::lock_guard<std::mutex> guard(lock_);
    if (set_.load(std::memory_order_relaxed) || epoch != epoch_ || blockedCall_ != nullptr) {
        return false;
    }
    blockedCall_ = op;
    return true;
}

void Waitable::UnregisterBlockedCall() {
    std::lock_guard<std::mutex> guard(lock_);
    blockedCall_ = nullptr;
}

void Waitable::ResetAndAttach(PendingOp* op) {
    std::lock_guard<std::mutex> guard(lock_);
    ChangeLocked(false);
    op->previous = nullptr;
    op->next = attached_;
    if (attached_ != nullptr) {
        attached_->previous = op;
    }
    attached_ = op;
    ++epoch_;
    // A waiter polling the object, or blocked in the call of another of its operations, gathers
    // its operations again.
    if (pollers_ > 0) {
        WakePollersLocked();
    }
    if (blockedCall_ != nullptr) {
        blockedCall_->owner->InterruptCall(*blockedCall_);
    }
}

void Waitable::DetachAndSet(PendingOp* op) {
    std::lock_guard<std::mutex> guard(lock_);
    if (op->previous != nullptr) {
        op->previous->next = op->next;
    } else if (attached_ == op) {
        attached_ = op->next;
    }
    if (op->next != nullptr) {
        op->next->previous = op->previous;
    }
    op->previous = op->next = nullptr;
    op->overlapped = nullptr;
    ChangeLocked(true);
}

unsigned Waitable::CollectAttached(WaitOpList& out) {
    std::lock_guard<std::mutex> guard(lock_);
    for (PendingOp* op = attached_; op != nullptr; op = op->next) {
        // Stored before the reference is taken, so that a list that cannot grow leaves no
        // reference behind.
        out.push_back(op);
        op->owner->Ref();
    }
    return epoch_;
}

PendingOp* Waitable::FindAttached(const OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> guard(lock_);
    for (PendingOp* op = attached_; op != nullptr; op = op->next) {
        if (op->overlapped == overlapped) {
            op->owner->Ref();
            return op;
        }
    }
    return nullptr;
}

OpOwner::OpOwner(Kind kind, bool manualReset, bool initialState)
    : Waitable(kind, manualReset, initialState) {}

OpOwner::~OpOwner() {
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

bool OpOwner::WaitInCall(PendingOp&, std::unique_lock<std::mutex>&, Waitable*, unsigned, int) {
    return false;
}

void OpOwner::InterruptCall(PendingOp&) {}

int OpOwner::BeginWait() {
    std::lock_guard<std::mutex> guard(wakeLock_);
    // Made by the first waiter, under the lock that a wake-up takes: one that came before (the
    // handle closed) is kept in wakePending_ and copied into the new descriptor.
    if (wakeFd_ < 0) {
        wakeFd_ = eventfd(wakePending_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    return wakeFd_;
}

void OpOwner::EndWait() {
    std::lock_guard<std::mutex> guard(wakeLock_);
    // Drained by the last waiter only: one that is between BeginWait and its poll must still
    // find the descriptor readable.
    if (waiters_.fetch_sub(1, std::memory_order_seq_cst) == 1 && wakePending_ && !closed_ &&
        wakeFd_ >= 0) {
        uint64_t value = 0;
        (void)!read(wakeFd_, &value, sizeof value);
        wakePending_ = false;
    }
}

void OpOwner::WakeWaiters() {
    // A waiter counts itself under the lock of the operation it waits for, which its completion
    // holds too: a completion that finds no waiter here has none to wake.
    if (waiters_.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(wakeLock_);
    if (waiters_.load(std::memory_order_seq_cst) > 0 && !wakePending_ && wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        wakePending_ = true;
    }
}

void OpOwner::WakeForGood() {
    std::lock_guard<std::mutex> guard(wakeLock_);
    closed_ = true;
    if (!wakePending_ && wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    wakePending_ = true;
}

BlockedScope::BlockedScope() : counted_(countingWaiters.load(std::memory_order_relaxed)) {
    if (counted_) {
        blockedWaiters.fetch_add(1, std::memory_order_seq_cst);
    }
}

BlockedScope::~BlockedScope() {
    if (counted_) {
        blockedWaiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void CountBlockedWaiters() { countingWaiters.store(true); }

long BlockedWaiters() { return blockedWaiters.load(std::memory_order_seq_cst); }

void CompleteOp(PendingOp& op, DWORD error, DWORD count) {
    OVERLAPPED* overlapped = op.overlapped;
    Waitable* target = op.target;
    op.active = false;
    op.error = error;
    op.count = count;
    if (overlapped != nullptr) {
        overlapped->InternalHigh = count;
        // A thread that sees the record complete may reuse or free it, so nothing touches it
        // afterwards. It is published before the operation leaves its target's list: a record
        // that is pending and attached nowhere belongs to no operation at all.
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    }
    if (target != nullptr) {
        target->DetachAndSet(&op);
        target->Unref();
    } else {
        op.overlapped = nullptr;
    }
    op.target = nullptr;
    op.owner->WakeWaiters();
    if (Packet* packet = op.packet) {
        op.packet = nullptr;
        packet->port->Queue(packet, overlapped, error, count);
    }
}

bool WaitForOp(PendingOp& op, const OVERLAPPED* overlapped, DWORD milliseconds) {
    const uint64_t deadline = WaitDeadline(milliseconds);
    // The record, when there is one, says whether this operation (and not a later one on the
    // same storage) is done; an operation that no longer carries the record is not waited for.
    // With op.lock held.
    const auto finished = [&] {
        return overlapped != nullptr ? __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) !=
                                               static_cast<ULONG_PTR>(STATUS_PENDING) ||
                                           !op.active || op.overlapped != overlapped
                                     : !op.active;
    };
    const auto finishedNow = [&] {
        std::lock_guard<std::mutex> guard(op.lock);
        return finished();
    };
    OpOwner* const owner = op.owner;
    // The end's other operations go on while this one is waited for (a write left pending while
    // its thread waits for the reply); the owner's reference, which the caller holds, keeps
    // them. So do those of the ends the thread left writes pending on, each with a reference
    // to its owner taken here. `op` comes first.
    constexpr size_t kMaxOps = OpOwner::kMaxOperations * (1 + kRememberedEnds);
    PendingOp* ops[kMaxOps];
    size_t opCount = 0;
    struct OwnRefs {
        PendingOp** ops;
        size_t from = 0;
        size_t to = 0;
        ~OwnRefs() {
            for (size_t i = from; i < to; ++i) ops[i]->owner->Unref();
        }
    } refs{ops};
    {
        PendingOp* all[OpOwner::kMaxOperations];
        const size_t count = owner->Operations(all);
        ops[opCount++] = &op;
        for (size_t i = 0; i < count; ++i) {
            if (all[i] != &op) ops[opCount++] = all[i];
        }
        refs.from = refs.to = opCount;
        VisitRememberedEnds([&](PendingOp* other) {
            if (std::find(ops, ops + opCount, other) == ops + opCount && opCount < kMaxOps) {
                ops[opCount++] = other;
                other->owner->Ref();
                refs.to = opCount;
            }
        });
    }
    // As in WaitForObjects: an operation whose last attempt found nothing to move is polled
    // before it is tried again, unless the wait cannot block; and one blocking call per wait.
    bool mayPollFirst = milliseconds != 0;
    bool mayBlockInCall = true;
    for (;;) {
        if (finishedNow()) {
            return true;
        }
        bool leftForPoll = false;
        for (size_t i = 0; i < opCount; ++i) {
            leftForPoll |= !DriveOnce(*ops[i], mayPollFirst);
        }
        if (finishedNow()) {
            return true;
        }
        mayPollFirst = false;
        const int timeout = PollTimeout(milliseconds, deadline);
        if (timeout == 0) {
            if (leftForPoll) {
                continue;
            }
            return false;
        }
        if (mayBlockInCall && !OthersActive(ops, opCount, &op)) {
            std::unique_lock<std::mutex> guard(op.lock);
            if (finished()) {
                return true;
            }
            if (owner->WaitInCall(op, guard, nullptr, 0, timeout)) {
                mayBlockInCall = false;
                mayPollFirst = true;
                continue;
            }
        }
        pollfd fds[kMaxOps + 1];
        OpOwner* owners[1 + kRememberedEnds];
        PollSet set{fds, 0, owners, 0};
        {
            std::lock_guard<std::mutex> guard(op.lock);
            if (finished()) {
                return true;
            }
            short events = 0;
            const int fd = owner->PollTarget(op, events);
            if (fd >= 0) {
                set.fds[set.count++] = {fd, events, 0};
            }
            // Readable when another thread completes the operation (it may have emptied the
            // socket on the way), ends its blocking call for it, or closes the handle. Counted
            // under op.lock, which a completion holds too.
            set.AddWake(owner);
        }
        AddPollTargets(ops, opCount, &op, set);
        BlockingPoll(set.fds, set.count, timeout);
        EndWaits(set.owners, set.ownerCount);
    }
}

}  // namespace standin

using standin::HandleRef;
using standin::Object;
using standin::Waitable;

namespace {

std::atomic<StandinCloseHook> closeHook{nullptr};

Waitable* AsWaitable(Object* object) {
    if (object == nullptr ||
        (object->GetKind() != Object::Kind::kEvent && object->GetKind() != Object::Kind::kPipe)) {
        return nullptr;
    }
    return static_cast<Waitable*>(object);
}

}  // namespace

extern "C" {

void StandinSetCloseHook(StandinCloseHook hook) {
    closeHook.store(hook, std::memory_order_release);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCWSTR name) {
    if (name != nullptr) {
        // Named events are not needed by the library and are not provided.
        standin::Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* event = new (std::nothrow) standin::Event(manualReset != FALSE, initialState != FALSE);
    if (event == nullptr) {
        standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return standin::InsertHandle(event);
}

BOOL WINAPI SetEvent(HANDLE handle) {
    HandleRef ref(handle);
    if (!ref || ref.Get()->GetKind() != Object::Kind::kEvent) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    static_cast<Waitable*>(ref.Get())->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
    HandleRef ref(handle);
    if (!ref || ref.Get()->GetKind() != Object::Kind::kEvent) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    static_cast<Waitable*>(ref.Get())->Reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll) {
        standin::Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive for the whole wait, even if a handle is closed.
    alignas(HandleRef) unsigned char storage[MAXIMUM_WAIT_OBJECTS][sizeof(HandleRef)];
    HandleRef* refs[MAXIMUM_WAIT_OBJECTS];
    Waitable* objects[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD made = 0;
    DWORD result = WAIT_FAILED;
    bool valid = true;
    for (; made < count; ++made) {
        refs[made] = new (storage[made]) HandleRef(handles[made]);
        objects[made] = AsWaitable(refs[made]->Get());
        if (objects[made] == nullptr) {
            valid = false;
            ++made;
            break;
        }
    }
    if (valid) {
        result = standin::WaitForObjects(objects, count, milliseconds);
    } else {
        standin::Fail(ERROR_INVALID_HANDLE);
    }
    for (DWORD i = 0; i < made; ++i) {
        refs[i]->~HandleRef();
    }
    return result;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    if (handle == GetCurrentProcess()) {
        return TRUE;
    }
    if (const StandinCloseHook hook = closeHook.load(std::memory_order_acquire)) {
        hook(handle);
    }
    return standin::CloseTableHandle(handle);
}

}  // extern "C"
