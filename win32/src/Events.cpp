// Events and the waits on events and pipe ends.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "Internal.h"
#include "Waitable.h"

namespace standin {

namespace {

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState)
        : Waitable(Kind::kEvent, manualReset, initialState) {}
};

// How many descriptors one wait polls at most; operations beyond are still carried forward
// on every round, with a short poll in place of an unbounded one.
constexpr size_t kMaxPolled = 256;
constexpr size_t kMaxAttachedPerObject = 8;
constexpr int kFallbackPollMs = 10;

// Deadlines count microseconds and what is left rounds up to whole milliseconds, so that a
// clock tick between taking the deadline and polling cannot end a wait before its time.
uint64_t WaitDeadline(DWORD milliseconds) {
    return milliseconds == INFINITE ? 0 : NowMicroseconds() + uint64_t{milliseconds} * 1000u;
}

int PollTimeout(DWORD milliseconds, uint64_t deadline) {
    if (milliseconds == INFINITE) {
        return -1;
    }
    const uint64_t now = NowMicroseconds();
    if (now >= deadline) {
        return 0;
    }
    const uint64_t left = (deadline - now + 999u) / 1000u;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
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

DWORD WaitForObjects(Waitable* const* objects, size_t count, DWORD milliseconds) {
    const uint64_t deadline = WaitDeadline(milliseconds);
    pollfd fds[kMaxPolled];
    PendingOp* ops[kMaxPolled];
    // Until the first poll, an operation whose last attempt found its socket empty (or full)
    // is not tried again: the poll tells when trying is worth a system call. A wait that
    // cannot block tries every operation as before.
    bool mayPollFirst = milliseconds != 0;
    for (;;) {
        size_t opCount = 0;
        size_t fdCount = 0;
        bool overflow = false;
        bool leftForPoll = false;
        for (size_t i = 0; i < count; ++i) {
            const size_t got = objects[i]->CollectAttached(
                ops + opCount, std::min(kMaxAttachedPerObject, kMaxPolled - opCount));
            opCount += got;
        }
        for (size_t i = 0; i < opCount; ++i) {
            leftForPoll |= !DriveOnce(*ops[i], mayPollFirst);
        }
        for (size_t i = 0; i < count; ++i) {
            if (objects[i]->TryConsume()) {
                for (size_t k = 0; k < opCount; ++k) ops[k]->owner->Unref();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        const int timeout = PollTimeout(milliseconds, deadline);
        if (timeout == 0) {
            for (size_t k = 0; k < opCount; ++k) ops[k]->owner->Unref();
            // The time ran out before the poll: every operation gets its try before the wait
            // reports the timeout.
            if (leftForPoll) {
                mayPollFirst = false;
                continue;
            }
            return WAIT_TIMEOUT;
        }
        mayPollFirst = false;
        for (size_t i = 0; i < count; ++i) {
            fds[fdCount++] = {objects[i]->BeginPoll(), POLLIN, 0};
        }
        for (size_t i = 0; i < opCount; ++i) {
            std::lock_guard<std::mutex> guard(ops[i]->lock);
            short events = 0;
            const int fd = ops[i]->active ? ops[i]->owner->PollTarget(*ops[i], events) : -1;
            if (fd < 0) {
                continue;
            }
            if (fdCount >= kMaxPolled) {
                overflow = true;
                break;
            }
            fds[fdCount++] = {fd, events, 0};
        }
        const int pollMs =
            overflow && (timeout < 0 || timeout > kFallbackPollMs) ? kFallbackPollMs : timeout;
        const int ready = poll(fds, fdCount, pollMs);
        const int pollError = errno;
        for (size_t i = 0; i < count; ++i) {
            objects[i]->EndPoll();
        }
        for (size_t k = 0; k < opCount; ++k) ops[k]->owner->Unref();
        if (ready < 0 && pollError != EINTR) {
            Fail(ErrorFromErrno(pollError));
            return WAIT_FAILED;
        }
    }
}

}  // namespace

uint64_t NowMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

Waitable::Waitable(Kind kind, bool manualReset, bool initialState)
    : Object(kind),
      manualReset_(manualReset),
      set_(initialState),
      fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waitable::~Waitable() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Waitable::SyncFdLocked() {
    uint64_t value = 1;
    if (set_ && !fdSet_) {
        // Cannot fail: the counter never exceeds 1.
        (void)!write(fd_, &value, sizeof value);
        fdSet_ = true;
    } else if (!set_ && fdSet_) {
        (void)!read(fd_, &value, sizeof value);
        fdSet_ = false;
    }
}

void Waitable::Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    if (pollers_ > 0) {
        SyncFdLocked();
    }
}

void Waitable::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
    if (pollers_ > 0) {
        SyncFdLocked();
    }
}

bool Waitable::TryConsume() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!set_) {
        return false;
    }
    if (!manualReset_) {
        set_ = false;
        if (pollers_ > 0) {
            SyncFdLocked();
        }
    }
    return true;
}

int Waitable::BeginPoll() {
    std::lock_guard<std::mutex> guard(lock_);
    ++pollers_;
    SyncFdLocked();
    return fd_;
}

void Waitable::EndPoll() {
    std::lock_guard<std::mutex> guard(lock_);
    --pollers_;
}

void Waitable::Attach(PendingOp* op) {
    std::lock_guard<std::mutex> guard(lock_);
    op->previous = nullptr;
    op->next = attached_;
    if (attached_ != nullptr) {
        attached_->previous = op;
    }
    attached_ = op;
}

void Waitable::Detach(PendingOp* op) {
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
}

size_t Waitable::CollectAttached(PendingOp** out, size_t max) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (PendingOp* op = attached_; op != nullptr && count < max; op = op->next) {
        op->owner->Ref();
        out[count++] = op;
    }
    return count;
}

void CompleteOp(PendingOp& op, DWORD error, DWORD count) {
    OVERLAPPED* overlapped = op.overlapped;
    Waitable* target = op.target;
    if (target != nullptr) {
        target->Detach(&op);
    }
    op.active = false;
    op.error = error;
    op.count = count;
    op.overlapped = nullptr;
    op.target = nullptr;
    if (overlapped != nullptr) {
        overlapped->InternalHigh = count;
        // Published last: a thread that sees the record complete may reuse or free it.
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    }
    if (target != nullptr) {
        target->Set();
        target->Unref();
    }
}

bool WaitForOp(PendingOp& op, const OVERLAPPED* overlapped, DWORD milliseconds) {
    const uint64_t deadline = WaitDeadline(milliseconds);
    // The record, when there is one, says whether this operation (and not a later one on the
    // same storage) is done.
    const auto finished = [&] {
        return overlapped != nullptr ? __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) !=
                                           static_cast<ULONG_PTR>(STATUS_PENDING)
                                     : !op.active;
    };
    // As in WaitForObjects: an operation whose last attempt found nothing to move is polled
    // before it is tried again, unless the wait cannot block.
    bool mayPollFirst = milliseconds != 0;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        bool leftForPoll = false;
        {
            std::lock_guard<std::mutex> guard(op.lock);
            if (finished()) {
                return true;
            }
            if (mayPollFirst && op.pollFirst) {
                leftForPoll = true;
            } else {
                op.owner->Drive(op);
                if (finished()) {
                    return true;
                }
            }
            short events = 0;
            const int fd = op.owner->PollTarget(op, events);
            if (fd >= 0) {
                fds[count++] = {fd, events, 0};
            }
            // A close from another thread ends the operation and writes the cancel descriptor.
            fds[count++] = {op.owner->CancelFd(), POLLIN, 0};
        }
        mayPollFirst = false;
        const int timeout = PollTimeout(milliseconds, deadline);
        if (timeout == 0) {
            if (leftForPoll) {
                continue;
            }
            std::lock_guard<std::mutex> guard(op.lock);
            return finished();
        }
        poll(fds, count, timeout);
    }
}

}  // namespace standin

using standin::HandleRef;
using standin::Object;
using standin::Waitable;

namespace {

Waitable* AsWaitable(Object* object) {
    if (object == nullptr || object->GetKind() == Object::Kind::kFile) {
        return nullptr;
    }
    return static_cast<Waitable*>(object);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCWSTR name) {
    if (name != nullptr) {
        // Named events are not needed by the library and are not provided.
        standin::Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* event = new standin::Event(manualReset != FALSE, initialState != FALSE);
    if (!event->IsUsable()) {
        const int error = errno;
        event->Unref();
        standin::FailErrno(error);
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
    return standin::CloseTableHandle(handle);
}

}  // extern "C"
