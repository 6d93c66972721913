// Objects a thread can wait for (events and pipe ends), and the record of an overlapped
// operation in progress. The stand-in has no thread of its own: a thread that waits carries out
// the operations that its wait depends on.
#pragma once

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "Handles.h"
#include "InlineList.h"

namespace standin {

class OpOwner;
class Waitable;
struct Packet;
struct PendingOp;

// The operations a wait gathers, kept on its stack up to as many as the four of each pipe end
// of a wait for MAXIMUM_WAIT_OBJECTS ends and of the four ends whose writes the thread left
// pending; a wait that meets more takes a heap block for the call.
constexpr size_t kWaitOpsInline = (MAXIMUM_WAIT_OBJECTS + 4) * 4;
using WaitOpList = InlineList<PendingOp*, kWaitOpsInline>;

// One overlapped operation; the storage belongs to its owner, so that starting one allocates
// nothing. Guarded by `lock`.
struct PendingOp {
    enum class Kind { kRead, kWrite, kConnect };

    std::mutex lock;
    OpOwner* owner = nullptr;
    Kind kind = Kind::kRead;
    bool active = false;
    OVERLAPPED* overlapped = nullptr;
    // Signalled on completion: the record's event, or the owner itself without one; null for a
    // synchronous call, whose caller waits for the operation itself.
    Waitable* target = nullptr;
    char* buffer = nullptr;
    DWORD length = 0;
    // Bytes moved so far (for a message write, the 4-byte header included).
    DWORD done = 0;
    // Set by the owner's Drive when its attempt found nothing to move and only a change of the
    // descriptor that PollTarget names can let the operation go on: a waiting thread then polls
    // first instead of repeating the attempt that has just failed.
    bool pollFirst = false;
    // Set while `caller` carries the transfer forward in a blocking receive or send without the
    // lock: nobody else carries the operation forward or completes it meanwhile. A cancel
    // that comes then is left to the caller, which completes the operation when it returns.
    bool inBlockingCall = false;
    bool cancelRequested = false;
    // Set during the attempt at the start of an overlapped transfer whose outcome no completion
    // port takes: its caller, which waits for it next as a rule, may spin for it first.
    bool startMaySpin = false;
    // Set when a signal was sent to end the blocking call, by a thread that holds op.lock or the
    // lock of the object the call is registered with; the caller drains the signal when it sees
    // it. The first interrupt of a call sends the signal; later ones find it on its way.
    std::atomic<bool> interruptSent{false};
    pthread_t caller{};
    // The packet that its completion queues on the port of its handle; null when the operation
    // reports to no port. Set only while it is pending: the call that starts an operation
    // queues the packet of one that completes inside it itself.
    Packet* packet = nullptr;
    // Outcome, valid once the operation is no longer active.
    DWORD error = 0;
    DWORD count = 0;
    // Links in the target's list of attached operations.
    PendingOp* previous = nullptr;
    PendingOp* next = nullptr;
};

// A signal state with an eventfd, so that waits block in poll together with the descriptors of
// the operations they depend on. The eventfd follows the state only while a thread polls it:
// setting and resetting an object that nobody waits for costs no system call, which keeps a
// transfer that completes at once down to its one socket call.
class Waitable : public Object {
public:
    Waitable(Kind kind, bool manualReset, bool initialState);
    ~Waitable() override;

    void Set();
    void Reset();
    // True when set; an auto-reset object is reset by the call that observes it.
    bool TryConsume();

    // Around a poll of the object: the returned eventfd is readable while the object is set,
    // and also at once when an operation was attached since CollectAttached returned `epoch`,
    // so that the waiter gathers its operations again. The first poll makes the eventfd; -1
    // when it cannot (no descriptor left), and the poll then looks at the state again shortly.
    int BeginPoll(unsigned epoch);
    void EndPoll();

    // Around a blocking call for `op`, whose target this object is: a Set or a new attached
    // operation meanwhile ends the call. Register fails when the object is set already, an
    // operation was attached since CollectAttached returned `epoch`, or another call is
    // registered.
    bool RegisterBlockedCall(PendingOp* op, unsigned epoch);
    void UnregisterBlockedCall();

    // The object reset, and `op` added to its attached operations: a transfer that stays
    // pending. A thread that waits for the object takes the new operation into its wait.
    void ResetAndAttach(PendingOp* op);
    // `op` taken off (its record address cleared under the lock, under which FindAttached reads
    // it) and the object set: a completion.
    void DetachAndSet(PendingOp* op);
    // Appends every attached operation to `out`, each with a reference to its owner taken for
    // the caller, and returns the epoch of the list. Throws std::bad_alloc when `out` cannot
    // grow; the operations appended before then keep their references, for the caller to
    // release.
    unsigned CollectAttached(WaitOpList& out);
    // The attached operation of `overlapped`, with a reference to its owner taken for the
    // caller; null when none is attached.
    PendingOp* FindAttached(const OVERLAPPED* overlapped);

private:
    void SyncFdLocked();
    // With lock_ held: the eventfd made readable, whatever the state, so that pollers look
    // again.
    void WakePollersLocked();
    // With lock_ held: the new state, the eventfd following it while someone polls, and a
    // blocked call of a waiter interrupted when the object becomes set.
    void ChangeLocked(bool set);

    std::mutex lock_;
    bool manualReset_;
    // Written under lock_; Set reads it without, to leave a set object as it is.
    std::atomic<bool> set_;
    bool fdSet_ = false;
    int pollers_ = 0;
    // -1 until the first poll.
    int fd_;
    PendingOp* attached_ = nullptr;
    // Counts attachments, so that a waiter learns of operations attached after it gathered its
    // list.
    unsigned epoch_ = 0;
    PendingOp* blockedCall_ = nullptr;
};

// An object whose operations a waiting thread can carry forward.
class OpOwner : public Waitable {
public:
    OpOwner(Kind kind, bool manualReset, bool initialState);
    ~OpOwner() override;

    static constexpr size_t kMaxOperations = 4;
    // Fills `out` with every operation the object can have in progress, active or not, and
    // returns their number. A wait for one of them carries the others forward too: a write
    // left pending goes on while its thread waits for the reply.
    virtual size_t Operations(PendingOp** out) = 0;

    // With op.lock held: makes whatever progress is possible without blocking and completes the
    // operation when it is done.
    virtual void Drive(PendingOp& op) = 0;
    // With op.lock held: the descriptor and poll events that announce progress; -1 for none.
    virtual int PollTarget(const PendingOp& op, short& events) = 0;
    // Waits for `op` in one blocking receive or send of at most `milliseconds` (-1: no limit),
    // carrying it forward, when the operation is a transfer whose last attempt could not move
    // everything; `waited` is the object a wait for several operations is on (Set ends the
    // call, and so does an operation attached to it after its epoch was `epoch`), else null. Called
    // with op.lock held by `guard`, which it releases during the call and holds again when it
    // returns. False when the operation cannot be waited for so, and nothing was done (the lock was
    // held throughout): the caller polls.
    virtual bool WaitInCall(PendingOp& op, std::unique_lock<std::mutex>& guard, Waitable* waited,
                            unsigned epoch, int milliseconds);
    // Ends the blocking call of `op`, with the lock held that its caller leaves under.
    virtual void InterruptCall(PendingOp& op);

    // A thread that waits for one of the object's operations in a poll of its own polls this
    // descriptor too, between BeginWait (with op.lock held) and EndWait (after the poll, with
    // op.lock released; the waiter count is guarded by a lock of its own): it becomes readable
    // when another thread completes an operation while someone waits, and stays readable for
    // good once the handle is closed. The first waiter makes the descriptor; -1 when it cannot,
    // and the poll then looks at the operation again shortly.
    int BeginWait();
    void EndWait();
    // With op.lock held, from CompleteOp.
    void WakeWaiters();
    // Called once, when the handle is closed.
    void WakeForGood();

private:
    std::mutex wakeLock_;
    std::atomic<int> waiters_{0};
    bool wakePending_ = false;
    bool closed_ = false;
    // -1 until the first waiter; made and read under wakeLock_.
    int wakeFd_ = -1;
};

// With op.lock held: records the outcome in the OVERLAPPED record, detaches the operation,
// signals its target and queues its packet.
void CompleteOp(PendingOp& op, DWORD error, DWORD count);

// Waits until the operation of `overlapped` has completed (without a record: until `op` is no
// longer active), carrying it forward; false on timeout.
bool WaitForOp(PendingOp& op, const OVERLAPPED* overlapped, DWORD milliseconds);

// Notes that the calling thread left a write pending on the pipe end `end`: its waits carry that
// end's operations forward until none is in progress, whatever they wait for.
void RememberPendingWrite(HANDLE end);

// Counts the calling thread among those blocked in a wait (BlockedWaiters) while it lives, once
// CountBlockedWaiters has been called.
class BlockedScope {
public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    const bool counted_;
};

// Turns the count on, for tests that must know another thread is inside its wait before they
// act: how many threads are blocked in a poll or a socket call of a wait right now.
void CountBlockedWaiters();
long BlockedWaiters();

// A monotonic clock for wait deadlines.
uint64_t NowMicroseconds();
// The deadline of a wait of `milliseconds` (INFINITE: none), and what is left of it: INFINITE
// for none, 0 once it has passed.
uint64_t WaitDeadline(DWORD milliseconds);
DWORD MillisecondsLeft(DWORD milliseconds, uint64_t deadline);

}  // namespace standin
