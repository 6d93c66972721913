// Named pipes over AF_UNIX stream sockets. A server instance listens for one client (Listener);
// a connection is the accepted socket. Byte pipes carry the plain byte stream; message pipes
// carry each message as a 4-byte little-endian length followed by its bytes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "CallInterrupt.h"
#include "CompletionPort.h"
#include "Internal.h"
#include "Listener.h"
#include "MessageReader.h"
#include "PipeCredentials.h"
#include "PipeNames.h"
#include "RingHandshake.h"
#include "RingLink.h"
#include "StandinHooks.h"
#include "StandinSharedMemory.h"
#include "Waitable.h"

namespace standin {

namespace {

static_assert(sizeof(OVERLAPPED) == 32, "the record has the size of the x86-64 Windows one");

constexpr DWORD kHeaderSize = 4;
// The longest message that is copied behind its header to go out as one part.
constexpr DWORD kJoinedPayload = 512;
// The longest message: its header and bytes are counted together in a DWORD.
constexpr DWORD kMaxMessageSize = 0xFFFFFFFFu - kHeaderSize;
// The most that one blocking send takes; the rest of a transfer goes on from the wait.
constexpr DWORD kBlockingSendPart = 1u << 20;

uint32_t OwnUid() { return static_cast<uint32_t>(geteuid()); }

std::atomic<StandinBlockingCallHook> blockingCallHook{nullptr};

// True when the peer of a connected socket has gone.
bool PeerHasClosed(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class PipeEnd : public OpOwner {
public:
    // A server end owns `listener`; a client end has none.
    PipeEnd(const PipeMeta& meta, Listener* listener)
        : OpOwner(Kind::kPipe, true, false),
          server_(listener != nullptr),
          meta_(meta),
          listener_(listener) {
        rings_ = listener != nullptr ? listener->Rings() : RingSwitch::kOn;
        for (PendingOp* op : {&readOp_, &writeOp_, &connectOp_, &tailOp_}) {
            op->owner = this;
        }
        readOp_.kind = PendingOp::Kind::kRead;
        writeOp_.kind = PendingOp::Kind::kWrite;
        connectOp_.kind = PendingOp::Kind::kConnect;
        tailOp_.kind = PendingOp::Kind::kWrite;
        if (meta.message) {
            reader_.reset(new (std::nothrow) MessageReader);
        }
    }

    ~PipeEnd() override {
        const int fd = fd_.load();
        if (fd >= 0) {
            close(fd);
        }
        free(tailOp_.buffer);
        if (CompletionPort* port = port_.load(std::memory_order_acquire)) {
            port->Unref();
        }
    }

    bool IsUsable() const { return !meta_.message || reader_ != nullptr; }

    bool IsServer() const { return server_; }
    const PipeMeta& Meta() const { return meta_; }
    DWORD ReadMode() const { return readMode_.load(std::memory_order_relaxed); }
    void SetReadMode(DWORD mode) {
        readMode_.store(mode, std::memory_order_relaxed);
        // A pending read that waits for the rest of a message completes with what it has in
        // byte read mode: it is tried at once, and its waiters wake to the completion.
        std::lock_guard<std::mutex> guard(readOp_.lock);
        readOp_.pollFirst = false;
        if (readOp_.inBlockingCall) {
            InterruptCall(readOp_);
        } else if (readOp_.active && ConnectionFd() >= 0) {
            Drive(readOp_);
        }
    }
    PendingOp& ReadOp() { return readOp_; }
    PendingOp& WriteOp() { return writeOp_; }
    PendingOp& ConnectOp() { return connectOp_; }

    size_t Operations(PendingOp** out) override {
        out[0] = &readOp_;
        out[1] = &writeOp_;
        out[2] = &connectOp_;
        out[3] = &tailOp_;
        return 4;
    }

    // A client's socket was made non-blocking for its connect; waits for a transfer block in it.
    // `serverPid` is the process id of the listener's credentials.
    // With `offer` the client makes a ring and offers it at once, before any byte of its own:
    // the server, which saw the socket's mark, takes the stream's start for the offer. Fails
    // with the error when no ring can be made or offered; the caller closes `fd` then.
    DWORD AdoptConnection(int fd, uint32_t serverPid, bool offer, RingSwitch rings) {
        rings_ = rings;
        blockingSocket_ = fcntl(fd, F_SETFL, 0) == 0;
        peerPid_ = serverPid;
        // Published at once: the end owns the socket from here, whatever follows.
        fd_.store(fd, std::memory_order_release);
        if (offer) {
            link_.reset(new (std::nothrow) RingLink(meta_.message));
            if (link_ == nullptr) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            // The server's send buffer is taken to be as large as ours: both come from the
            // same system's default.
            const uint32_t toServer = RingCapacity(fd, meta_.inBufferSize);
            const uint32_t toClient = RingCapacity(fd, meta_.outBufferSize);
            if (link_->Ring().Create(toServer, toClient) != RingRefusal::kNone) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            const bool sent = SendRingOffer(fd, link_->Ring(), toServer, toClient);
            if (!sent && errno != EPIPE && errno != ECONNRESET) {
                return ErrorFromErrno(errno);
            }
            link_->Ring().CloseDescriptor();
            // A server that closed at once leaves a connection whose calls meet its end.
            path_.store(sent ? RingPath::kAwaitAnswer : RingPath::kNoAnswer,
                        std::memory_order_release);
        }
        return ERROR_SUCCESS;
    }

    // Where the end's bytes go, for tests: "ring", or why not.
    const char* PathName() const {
        switch (path_.load(std::memory_order_acquire)) {
            case RingPath::kSocket:
                if (rings_ == RingSwitch::kOffInProcess) {
                    return "socket: shared memory is off in this process";
                }
                if (rings_ == RingSwitch::kOffForPipe) {
                    return "socket: shared memory is off for this pipe";
                }
                return server_ ? "socket: the client made no offer"
                               : "socket: the server takes no ring";
            case RingPath::kAwaitOffer:
                return "awaiting the offer";
            case RingPath::kAwaitAnswer:
                return "awaiting the answer";
            case RingPath::kRing:
                return "ring";
            case RingPath::kRefused:
                return "socket: the offer was refused";
            case RingPath::kNoAnswer:
                return "socket: the hand-shake was cut";
        }
        return "";
    }

    // The process id of the peer's credentials, read when the connection was made; valid once
    // ConnectionFd() is not negative, which publishes it.
    uint32_t PeerPid() const { return peerPid_; }

    using AcceptResult = Listener::AcceptResult;

    // Takes a waiting client of the same user, without blocking. Already connected counts as
    // accepted.
    // A client that offers a ring has sent the offer before its open returned, so it is
    // taken here as a rule, before any transfer.
    AcceptResult TryAccept(DWORD& error) {
        const AcceptResult result = TryAcceptLocked(error);
        if (result == AcceptResult::kAccepted &&
            path_.load(std::memory_order_acquire) == RingPath::kAwaitOffer) {
            Settle(fd_.load(std::memory_order_acquire), false);
        }
        return result;
    }

    // TryAccept for a call other than the connect operation's own drive. A connect left pending
    // ends with the accept: the listening socket, which would have woken its waiters, has
    // given its descriptor to the connection.
    AcceptResult TryAcceptForCall(DWORD& error) {
        const AcceptResult result = TryAccept(error);
        if (result == AcceptResult::kAccepted) {
            std::lock_guard<std::mutex> guard(connectOp_.lock);
            if (connectOp_.active) {
                Drive(connectOp_);
            }
        }
        return result;
    }

    AcceptResult TryAcceptLocked(DWORD& error) {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (fd_.load(std::memory_order_acquire) >= 0) {
            return AcceptResult::kAccepted;
        }
        if (closed_.load(std::memory_order_acquire) || listener_ == nullptr) {
            error = ERROR_BROKEN_PIPE;
            return AcceptResult::kFailed;
        }
        int client = -1;
        uint32_t clientPid = 0;
        const AcceptResult result = listener_->TryAccept(meta_.uid, client, clientPid, error);
        if (result == AcceptResult::kAccepted) {
            blockingSocket_ = true;
            peerPid_ = clientPid;
            if (rings_ == RingSwitch::kOn && ClientWillOffer(client)) {
                link_.reset(new (std::nothrow) RingLink(meta_.message));
                // Without memory for the link the offer is read and refused all the same.
                path_.store(RingPath::kAwaitOffer, std::memory_order_release);
            }
            fd_.store(client, std::memory_order_release);
        }
        return result;
    }

    void OnHandleClosed() override {
        closed_.store(true, std::memory_order_release);
        WakeForGood();
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            const int fd = fd_.load(std::memory_order_acquire);
            // The peer sees the end at once; the descriptors themselves are closed with the
            // object, when no thread can be polling them any more. Over a ring its writes see
            // it without asking the kernel.
            // A client maps its ring before it offers it.
            const RingPath path = path_.load(std::memory_order_acquire);
            if (path == RingPath::kRing || path == RingPath::kAwaitAnswer) {
                link_->Ring().In().MarkClosed();
            }
            if (fd >= 0) {
                shutdown(fd, SHUT_RDWR);
            }
            if (listener_ != nullptr) {
                listener_->Shutdown();
            }
        }
        // A transfer in its blocking call meets the shut socket and completes itself.
        for (PendingOp* op : {&readOp_, &writeOp_, &connectOp_, &tailOp_}) {
            std::lock_guard<std::mutex> guard(op->lock);
            if (op->active && !op->inBlockingCall) {
                CompleteOp(*op, ERROR_BROKEN_PIPE, 0);
            }
        }
    }

    void Drive(PendingOp& op) override {
        if (op.inBlockingCall) {
            return;
        }
        if (closed_.load(std::memory_order_acquire)) {
            CompleteOp(op, ERROR_BROKEN_PIPE, 0);
            return;
        }
        if (op.kind == PendingOp::Kind::kConnect) {
            DWORD error = 0;
            switch (TryAccept(error)) {
                case AcceptResult::kAccepted:
                    CompleteOp(op, ERROR_SUCCESS, 0);
                    break;
                case AcceptResult::kFailed:
                    CompleteOp(op, error, 0);
                    break;
                case AcceptResult::kNone:
                    break;
            }
            return;
        }
        const int fd = fd_.load(std::memory_order_acquire);
        if (fd < 0) {
            CompleteOp(op, ERROR_PIPE_LISTENING, 0);
            return;
        }
        DWORD count = 0;
        // The rest of a message whose write was cancelled goes out before the next message.
        const DWORD result =
            &op == &writeOp_ && !FlushTail() ? ERROR_IO_PENDING : Transfer(op, fd, false, count);
        if (result != ERROR_IO_PENDING) {
            CompleteOp(op, result, count);
            if (&op == &tailOp_) {
                ReleaseTail();
            }
        }
        // A transfer stays pending only when the socket had nothing to give or no room; a close
        // of our handle completes it directly, and a change of read mode clears the mark.
        op.pollFirst = op.active;
    }

    int PollTarget(const PendingOp& op, short& events) override {
        if (op.kind == PendingOp::Kind::kConnect) {
            std::lock_guard<std::mutex> guard(stateLock_);
            events = POLLIN;
            return listener_ != nullptr ? listener_->PollFd() : -1;
        }
        const RingPath path = path_.load(std::memory_order_acquire);
        if (path == RingPath::kRing) {
            events = POLLIN;
            return op.kind == PendingOp::Kind::kRead ? link_->ReadPollFd() : link_->WritePollFd();
        }
        if (Settling(path)) {
            // Both halves wait for the hand-shake's next record.
            events = static_cast<short>(POLLIN | POLLRDHUP);
            return fd_.load(std::memory_order_acquire);
        }
        events = op.kind == PendingOp::Kind::kRead ? static_cast<short>(POLLIN | POLLRDHUP)
                                                   : static_cast<short>(POLLOUT);
        // The thread in the transfer's blocking call moves its bytes; the others wait for its
        // word.
        return op.inBlockingCall ? -1 : fd_.load(std::memory_order_acquire);
    }

    bool WaitInCall(PendingOp& op, std::unique_lock<std::mutex>& guard, Waitable* waited,
                    unsigned epoch, int milliseconds) override {
        if (path_.load(std::memory_order_acquire) == RingPath::kRing) {
            return RingWaitInCall(op, guard, waited, epoch, milliseconds);
        }
        const int fd = fd_.load(std::memory_order_acquire);
        // A send's timeout bounds each wait for room, not the whole send, which goes on
        // while the peer keeps reading: only a wait without a limit blocks in it.
        if (!op.active || &op == &tailOp_ || op.kind == PendingOp::Kind::kConnect ||
            !op.pollFirst || (op.kind == PendingOp::Kind::kWrite && milliseconds >= 0) ||
            op.inBlockingCall || fd < 0 || !blockingSocket_ || !SocketOnly() ||
            closed_.load(std::memory_order_acquire) || !CallInterruptsAvailable()) {
            return false;
        }
        // The backstop ends the call even when no interrupt reaches it; the wait then polls.
        if (milliseconds < 0 || milliseconds > kBlockingCallBackstop) {
            milliseconds = kBlockingCallBackstop;
        }
        // Set before the call is known to anyone who could interrupt it, so that it cannot
        // undo their shortest timeout; a pipe's waits mostly share one timeout, so the
        // call is seldom needed.
        std::atomic<int>& cached = CachedTimeout(op);
        if (cached.load(std::memory_order_acquire) != milliseconds) {
            if (!SetCallTimeout(fd, TimeoutOption(op), milliseconds)) {
                return false;
            }
            cached.store(milliseconds, std::memory_order_release);
        }
        op.inBlockingCall = true;
        op.caller = pthread_self();
        guard.unlock();
        const bool registered = waited == nullptr || waited->RegisterBlockedCall(&op, epoch);
        DWORD result = ERROR_IO_PENDING;
        DWORD count = 0;
        if (registered) {
            if (const StandinBlockingCallHook hook =
                    blockingCallHook.load(std::memory_order_acquire)) {
                hook();
            }
            BlockedScope blocked;
            result = Transfer(op, fd, true, count);
        }
        if (waited != nullptr && registered) {
            waited->UnregisterBlockedCall();
        }
        guard.lock();
        op.inBlockingCall = false;
        // Every interrupter has let go of its lock by now, after its signal.
        if (op.interruptSent.load(std::memory_order_relaxed)) {
            op.interruptSent.store(false, std::memory_order_relaxed);
            DrainInterrupt();
        }
        SettleTry(op, result, count);
        return true;
    }

    void InterruptCall(PendingOp& op) override {
        if (op.interruptSent.load(std::memory_order_relaxed)) {
            return;
        }
        // A ring end's call polls its half's set, which a count on the half's own eventfd
        // ends, whether it has begun to poll or not.
        if (path_.load(std::memory_order_acquire) == RingPath::kRing) {
            const uint64_t one = 1;
            const int wake = op.kind == PendingOp::Kind::kRead ? link_->Ring().In().WakeFd()
                                                               : link_->Ring().Out().WakeFd();
            if (write(wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
                op.interruptSent.store(true, std::memory_order_relaxed);
            }
            return;
        }
        CachedTimeout(op).store(kTimeoutUnknown, std::memory_order_release);
        if (standin::InterruptCall(op.caller, fd_.load(std::memory_order_acquire),
                                   TimeoutOption(op))) {
            op.interruptSent.store(true, std::memory_order_relaxed);
        }
    }

    int ConnectionFd() const { return fd_.load(std::memory_order_acquire); }

    // PeekNamedPipe's two counts, as windows.h describes them.
    DWORD Peek(DWORD& total, DWORD& leftThisMessage) {
        std::lock_guard<std::mutex> guard(readOp_.lock);
        total = 0;
        leftThisMessage = 0;
        const int fd = fd_.load(std::memory_order_acquire);
        if (fd < 0) {
            return ERROR_PIPE_LISTENING;
        }
        // A pending read owns what arrives, and the framing reader while it runs without the
        // lock.
        if (readOp_.active) {
            return ERROR_SUCCESS;
        }
        Settle(fd, false);
        const RingPath path = path_.load(std::memory_order_acquire);
        if (path == RingPath::kRing) {
            const DWORD result =
                link_->Reader().Peek(link_->Ring().In(), total, leftThisMessage, PeerHasClosed(fd));
            // A byte pipe has no messages.
            if (!meta_.message) {
                leftThisMessage = 0;
            }
            return result;
        }
        if (Settling(path)) {
            return ERROR_SUCCESS;
        }
        if (meta_.message) {
            return reader_->Peek(fd, total, leftThisMessage);
        }
        int count = 0;
        if (ioctl(fd, FIONREAD, &count) != 0) {
            return ErrorFromErrno(errno);
        }
        if (count == 0 && PeerHasClosed(fd)) {
            return ERROR_BROKEN_PIPE;
        }
        total = static_cast<DWORD>(count);
        return ERROR_SUCCESS;
    }

    // With op.lock held, as a transfer starts: true when a read is all but sure to find nothing
    // yet, because the last read had to wait and this end has written since. That is a request
    // and its reply: the peer has not had the time to answer, and the attempt would only cost a
    // receive that fails. The read then goes straight to its wait, which blocks in the receive
    // (or polls first); were the bytes there after all, the wait takes them at once.
    bool ExpectsToWait(const PendingOp& op) {
        // A message that came with an earlier one is in the read-ahead, which no poll of the
        // socket reports.
        if (op.kind != PendingOp::Kind::kRead || op.length == 0 || !SocketOnly() ||
            (reader_ != nullptr && reader_->HasBuffered())) {
            return false;
        }
        // A load and a store rather than an exchange, which costs a locked instruction on
        // every read: a write that comes in between and is missed only makes this read try
        // its receive first.
        const bool wrote = wroteSinceRead_.load(std::memory_order_relaxed);
        if (wrote) {
            wroteSinceRead_.store(false, std::memory_order_relaxed);
        }
        return wrote && readWaited_;
    }

    // With op.lock held, after the attempt at the start of a transfer.
    void NoteStart(const PendingOp& op) {
        if (op.kind == PendingOp::Kind::kRead && op.length > 0) {
            readWaited_ = op.active;
        }
    }

    // Ends the pending overlapped operations of the end, or only that of `overlapped`, with
    // ERROR_OPERATION_ABORTED and what they had moved; false when there was none.
    bool Cancel(const OVERLAPPED* overlapped) {
        bool found = false;
        for (PendingOp* op : {&readOp_, &writeOp_, &connectOp_}) {
            std::lock_guard<std::mutex> guard(op->lock);
            if (!op->active || op->overlapped == nullptr ||
                (overlapped != nullptr && op->overlapped != overlapped)) {
                continue;
            }
            found = true;
            if (op->inBlockingCall) {
                op->cancelRequested = true;
                InterruptCall(*op);
                continue;
            }
            // What is there already is taken, as it would have been had it come a moment
            // later, before the cancel: a read that went to its wait without trying first then
            // still gets bytes that were waiting.
            if (op->kind != PendingOp::Kind::kConnect) {
                Drive(*op);
            }
            if (op->active) {
                CompleteCancelled(*op);
            }
        }
        return found;
    }

    // Ties the end, whose handle is `handle`, to `port` for good.
    DWORD Associate(HANDLE handle, CompletionPort* port, ULONG_PTR key) {
        std::lock_guard<std::mutex> guard(armLock_);
        if (port_.load(std::memory_order_relaxed) != nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        port->Ref();
        handle_ = handle;
        portKey_ = key;
        port_.store(port, std::memory_order_release);
        return ERROR_SUCCESS;
    }

    CompletionPort* Port() const { return port_.load(std::memory_order_acquire); }
    ULONG_PTR PortKey() const { return portKey_; }
    void SetSkipOnSuccess() { skipOnSuccess_.store(true, std::memory_order_relaxed); }
    bool SkipsOnSuccess() const { return skipOnSuccess_.load(std::memory_order_relaxed); }

    // With op.lock held, for an operation of the port that has just been left pending: its
    // descriptor armed in the port's epoll set, so that a thread that waits on the port carries
    // it forward. An operation that cannot be armed completes with the error.
    void ArmForPort(PendingOp& op) {
        const bool connect = op.kind == PendingOp::Kind::kConnect;
        DWORD error = ERROR_SUCCESS;
        int listening = -1;
        {
            // The listening descriptor is looked at and registered under the state lock, so that
            // an accept cannot hand its number to the connection in between.
            std::unique_lock<std::mutex> state(stateLock_, std::defer_lock);
            if (connect) {
                state.lock();
                listening = ListeningFdLocked();
            }
            std::lock_guard<std::mutex> guard(armLock_);
            wanted_[WantIndex(op)] = true;
            error = ArmLocked(listening);
        }
        if (error != ERROR_SUCCESS) {
            CompleteOp(op, error, op.done);
        } else if (connect && listening < 0) {
            // Accepted by another call (or closed) since the connect was left pending.
            Drive(op);
        }
    }

    // Called by a thread that waits on the port when the end's descriptor (its listening one
    // with `listening`) is ready: carries the operations that wait on it forward and arms the
    // descriptor again for those still pending.
    void ServicePort(bool listening) {
        PendingOp* const connection[] = {&readOp_, &writeOp_};
        PendingOp* const listen[] = {&connectOp_};
        PendingOp* const* ops = listening ? listen : connection;
        const size_t count = listening ? 1 : 2;
        for (size_t i = 0; i < count; ++i) {
            PendingOp& op = *ops[i];
            std::lock_guard<std::mutex> guard(op.lock);
            if (op.active) {
                Drive(op);
            }
            // A thread in the transfer's blocking call completes it, or arms it again when it
            // returns without.
            const bool pending = op.active && !op.inBlockingCall && op.packet != nullptr;
            std::lock_guard<std::mutex> arm(armLock_);
            wanted_[WantIndex(op)] = pending;
        }
        DWORD error = ERROR_SUCCESS;
        bool acceptedMeanwhile = false;
        {
            // As in ArmForPort: an accept hands the listening number to the connection under the
            // state lock, so the number registered is still the listening socket's.
            std::unique_lock<std::mutex> state(stateLock_, std::defer_lock);
            int listeningFd = -1;
            if (listening) {
                state.lock();
                listeningFd = ListeningFdLocked();
            }
            std::lock_guard<std::mutex> guard(armLock_);
            acceptedMeanwhile = listening && listeningFd < 0 && wanted_[2];
            error = ArmLocked(listeningFd);
        }
        if (acceptedMeanwhile) {
            std::lock_guard<std::mutex> guard(connectOp_.lock);
            if (connectOp_.active) {
                Drive(connectOp_);
            }
        }
        if (error != ERROR_SUCCESS) {
            for (size_t i = 0; i < count; ++i) {
                std::lock_guard<std::mutex> guard(ops[i]->lock);
                if (ops[i]->active && !ops[i]->inBlockingCall && ops[i]->packet != nullptr) {
                    CompleteOp(*ops[i], error, ops[i]->done);
                }
            }
        }
    }

    // Pending operations of the end, for tests.
    int ActiveOperations() {
        int count = 0;
        for (PendingOp* op : {&readOp_, &writeOp_, &connectOp_}) {
            std::lock_guard<std::mutex> guard(op->lock);
            count += op->active ? 1 : 0;
        }
        return count;
    }

private:
    static constexpr int kTimeoutUnknown = INT_MIN;

    static size_t WantIndex(const PendingOp& op) {
        return op.kind == PendingOp::Kind::kRead ? 0 : op.kind == PendingOp::Kind::kWrite ? 1 : 2;
    }

    // With stateLock_ held.
    int ListeningFdLocked() const { return listener_ != nullptr ? listener_->PollFd() : -1; }

    // With armLock_ held: one-shot registrations of the connection's descriptor and the
    // listening one (`listening`, -1 when not asked for) for what the wanted operations wait
    // for.
    DWORD ArmLocked(int listening) {
        const uint32_t connection =
            (wanted_[0] ? EPOLLIN | EPOLLRDHUP : 0u) | (wanted_[1] ? EPOLLOUT : 0u);
        CompletionPort* port = port_.load(std::memory_order_relaxed);
        const uint64_t data = reinterpret_cast<uintptr_t>(handle_);
        const int fd = fd_.load(std::memory_order_acquire);
        const RingPath path = path_.load(std::memory_order_acquire);
        if (path == RingPath::kRing) {
            if ((wanted_[0] &&
                 !Register(port->EpollFd(), link_->ReadPollFd(), EPOLLIN, data, ringReadAdded_)) ||
                (wanted_[1] && !Register(port->EpollFd(), link_->WritePollFd(), EPOLLIN, data,
                                         ringWriteAdded_))) {
                return ErrorFromErrno(errno == ENOSPC ? ENOMEM : errno);
            }
        } else if (Settling(path) && (wanted_[0] || wanted_[1]) && fd >= 0) {
            if (!Register(port->EpollFd(), fd, EPOLLIN | EPOLLRDHUP, data, connectionAdded_)) {
                return ErrorFromErrno(errno == ENOSPC ? ENOMEM : errno);
            }
        } else if (connection != 0 && fd >= 0) {
            if (!Register(port->EpollFd(), fd, connection, data, connectionAdded_)) {
                return ErrorFromErrno(errno == ENOSPC ? ENOMEM : errno);
            }
        }
        if (wanted_[2] && listening >= 0) {
            if (!Register(port->EpollFd(), listening, EPOLLIN, data | kListeningTag,
                          listeningAdded_)) {
                return ErrorFromErrno(errno == ENOSPC ? ENOMEM : errno);
            }
        }
        return ERROR_SUCCESS;
    }

    static bool Register(int epollFd, int fd, uint32_t events, uint64_t data, bool& added) {
        epoll_event event{};
        event.events = events | EPOLLONESHOT;
        event.data.u64 = data;
        if (epoll_ctl(epollFd, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
            return false;
        }
        added = true;
        return true;
    }

    static int TimeoutOption(const PendingOp& op) {
        return op.kind == PendingOp::Kind::kRead ? SO_RCVTIMEO : SO_SNDTIMEO;
    }
    std::atomic<int>& CachedTimeout(const PendingOp& op) {
        return op.kind == PendingOp::Kind::kRead ? receiveTimeout_ : sendTimeout_;
    }

    // With op.lock held: ends a cancelled transfer with ERROR_OPERATION_ABORTED and what it had
    // moved. A message read gives back the part of its message it had taken, so that the next
    // read gets the whole message. A message write that has begun to go out cannot take its
    // start back: the rest follows from a copy, before anything else this end writes, so that
    // the peer gets the whole message and the pipe goes on.
    void CompleteCancelled(PendingOp& op) {
        DWORD count = op.done;
        const bool ringed = path_.load(std::memory_order_acquire) == RingPath::kRing;
        if (op.kind == PendingOp::Kind::kRead && meta_.message && op.done > 0) {
            // The buffer is still the operation's until it completes.
            if (ringed) {
                link_->Reader().GiveBack(op.buffer, op.done);
            } else {
                reader_->GiveBack(op.buffer, op.done);
            }
            count = 0;
        } else if (op.kind == PendingOp::Kind::kWrite && meta_.message) {
            const DWORD header = static_cast<DWORD>(kHeaderSize);
            // The ring's writer counts the payload only; the tail is counted from the header.
            if (ringed && &op == &writeOp_) {
                if (link_->Writer().HeaderSent()) {
                    op.done += header;
                }
                link_->Writer().Reset();
            }
            if (op.done > 0 && !KeepTail(op)) {
                // No memory for the rest: the peer reads the part and then the end with an
                // error, never the cut message as a whole one followed by the next.
                shutdown(fd_.load(std::memory_order_acquire), SHUT_WR);
            }
            count = op.done > header ? op.done - header : 0;
        }
        CompleteOp(op, ERROR_OPERATION_ABORTED, count);
    }

    // WaitInCall for a ring end: the thread blocks in a poll of the half's set (its eventfd
    // and the socket's hang-up), which the peer's wake-up, the peer's end, our close and an
    // interrupt (InterruptCall) end, and then carries the transfer forward itself.
    bool RingWaitInCall(PendingOp& op, std::unique_lock<std::mutex>& guard, Waitable* waited,
                        unsigned epoch, int milliseconds) {
        const int set =
            op.kind == PendingOp::Kind::kRead ? link_->ReadPollFd() : link_->WritePollFd();
        if (!op.active || &op == &tailOp_ || op.kind == PendingOp::Kind::kConnect ||
            !op.pollFirst || op.inBlockingCall || set < 0 ||
            closed_.load(std::memory_order_acquire)) {
            return false;
        }
        if (milliseconds < 0 || milliseconds > kBlockingCallBackstop) {
            milliseconds = kBlockingCallBackstop;
        }
        op.inBlockingCall = true;
        op.caller = pthread_self();
        guard.unlock();
        const bool registered = waited == nullptr || waited->RegisterBlockedCall(&op, epoch);
        if (registered) {
            if (const StandinBlockingCallHook hook =
                    blockingCallHook.load(std::memory_order_acquire)) {
                hook();
            }
            BlockedScope blocked;
            pollfd entry{set, POLLIN, 0};
            poll(&entry, 1, milliseconds);
        }
        if (waited != nullptr && registered) {
            waited->UnregisterBlockedCall();
        }
        guard.lock();
        op.inBlockingCall = false;
        op.interruptSent.store(false, std::memory_order_relaxed);
        DWORD result = ERROR_IO_PENDING;
        DWORD count = 0;
        if (!closed_.load(std::memory_order_acquire) && !op.cancelRequested) {
            result = Transfer(op, fd_.load(std::memory_order_acquire), false, count);
        }
        SettleTry(op, result, count);
        return true;
    }

    // Ends a try of the operation, under the end's lock: a cancel or close that came meanwhile
    // ends it, an outcome completes it; one still pending wakes the end's other waiters, which
    // poll the socket again, and is armed for the port.
    void SettleTry(PendingOp& op, DWORD result, DWORD count) {
        if (result == ERROR_IO_PENDING && op.cancelRequested) {
            CompleteCancelled(op);
        } else if (result == ERROR_IO_PENDING && closed_.load(std::memory_order_acquire)) {
            CompleteOp(op, ERROR_BROKEN_PIPE, 0);
        } else if (result != ERROR_IO_PENDING) {
            CompleteOp(op, result, count);
        } else {
            WakeWaiters();
            if (op.packet != nullptr) {
                ArmForPort(op);
            }
        }
    }

    static bool Settling(RingPath path) {
        return path == RingPath::kAwaitOffer || path == RingPath::kAwaitAnswer;
    }
    // Neither settling nor ringed: the socket carries everything.
    bool SocketOnly() const {
        const RingPath path = path_.load(std::memory_order_acquire);
        return path != RingPath::kRing && !Settling(path);
    }

    // With readOp_.lock or writeOp_.lock held (`haveWriteLock` tells which): takes the next
    // record of the hand-shake if it has come. A server takes the offer and answers; a client
    // takes the answer, and when refused moves what it wrote into the ring, none of which the
    // server read, to the socket before anything else it writes.
    void Settle(int fd, bool haveWriteLock) {
        if (!Settling(path_.load(std::memory_order_acquire))) {
            return;
        }
        std::unique_lock<std::mutex> write(writeOp_.lock, std::defer_lock);
        if (!haveWriteLock) {
            write.lock();
        }
        std::lock_guard<std::mutex> guard(pathLock_);
        const RingPath path = path_.load(std::memory_order_acquire);
        if (path == RingPath::kAwaitOffer) {
            SharedRing spare;
            SharedRing& ring = link_ != nullptr ? link_->Ring() : spare;
            const ReceivedOffer got = ReceiveRingOffer(fd, ring);
            switch (got.outcome) {
                case OfferOutcome::kNotYet:
                    return;
                case OfferOutcome::kTaken: {
                    const bool usable = link_ != nullptr;
                    const RingRefusal answer = usable ? RingRefusal::kNone : RingRefusal::kNoMemory;
                    // A client that has gone already wrote into the ring all it will write.
                    const bool answered = SendRingAnswer(fd, answer);
                    path_.store(usable     ? RingPath::kRing
                                : answered ? RingPath::kRefused
                                           : RingPath::kNoAnswer,
                                std::memory_order_release);
                    return;
                }
                case OfferOutcome::kRefused:
                    SendRingAnswer(fd, got.refusal);
                    path_.store(RingPath::kRefused, std::memory_order_release);
                    return;
                case OfferOutcome::kNoOffer:
                case OfferOutcome::kEnded:
                    path_.store(RingPath::kNoAnswer, std::memory_order_release);
                    return;
            }
            return;
        }
        const ReceivedOffer got = ReceiveRingAnswer(fd);
        switch (got.outcome) {
            case OfferOutcome::kNotYet:
                return;
            case OfferOutcome::kTaken:
                path_.store(RingPath::kRing, std::memory_order_release);
                return;
            case OfferOutcome::kEnded:
                path_.store(RingPath::kNoAnswer, std::memory_order_release);
                return;
            case OfferOutcome::kRefused:
            case OfferOutcome::kNoOffer:
                break;
        }
        path_.store(
            got.outcome == OfferOutcome::kRefused ? RingPath::kRefused : RingPath::kNoAnswer,
            std::memory_order_release);
        MoveRingToSocket(fd);
    }

    // With writeOp_.lock held, once the server refused the ring: what the client wrote into it
    // goes out on the socket first, as the rest of a cancelled write does.
    void MoveRingToSocket(int fd) {
        RingProducer& out = link_->Ring().Out();
        const size_t held = static_cast<size_t>(out.Published());
        if (held == 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(tailOp_.lock);
        char* copy = static_cast<char*>(malloc(held));
        if (copy == nullptr || tailOp_.active) {
            free(copy);
            // The written bytes cannot follow: the server meets the end, never a gap.
            shutdown(fd, SHUT_RDWR);
            return;
        }
        out.CopyUnconsumed(copy, held);
        tailOp_.active = true;
        tailOp_.buffer = copy;
        tailOp_.length = static_cast<DWORD>(held);
        tailOp_.done = 0;
        tailOp_.pollFirst = false;
        tailOp_.overlapped = nullptr;
        tailOp_.target = nullptr;
        Drive(tailOp_);
    }

    // Carries a transfer forward over the ring, as Transfer does over the socket. A call
    // without a record spins first, for the peer that answers at once, and so does the start
    // of one with a record whose outcome no completion port takes (the library's own blocking
    // calls, which wait for it at once): a completion port's thread is never held. A transfer
    // left pending has asked its peer for a wake-up on its half's eventfd, which its poll set
    // holds.
    DWORD RingTransfer(PendingOp& op, int fd, DWORD& count) {
        SharedRing& ring = link_->Ring();
        const bool spin = op.overlapped == nullptr || op.startMaySpin;
        if (op.kind == PendingOp::Kind::kRead) {
            RingConsumer& in = ring.In();
            if (readArmed_) {
                RingLink::Drain(in.WakeFd());
                readArmed_ = false;
            }
            const bool messageMode = ReadMode() == PIPE_READMODE_MESSAGE;
            auto attempt = [&](bool gone) {
                return link_->Reader().Read(in, op.buffer, op.length, op.done, messageMode, gone);
            };
            DWORD result = attempt(false);
            if (result == ERROR_IO_PENDING && spin &&
                link_->ReadSpin().Spin([&] { return in.Available() > 0; }, in.PeerCpu())) {
                result = attempt(false);
            }
            if (result == ERROR_IO_PENDING) {
                if (!link_->MakeReadPollSet(fd)) {
                    return ErrorFromErrno(errno);
                }
                in.PrepareToWait(kRingWakeEvent);
                readArmed_ = true;
                result = attempt(false);
            }
            if (result == ERROR_IO_PENDING && PeerHasClosed(fd)) {
                result = attempt(true);
            }
            WakeProducer(in);
            count = op.done;
            return result;
        }
        RingProducer& out = ring.Out();
        if (writeArmed_) {
            RingLink::Drain(out.WakeFd());
            writeArmed_ = false;
        }
        if (closed_.load(std::memory_order_acquire)) {
            return ERROR_BROKEN_PIPE;
        }
        // A write to a peer that has gone fails as on the socket, whatever room is left. A peer
        // that closed its end says so in the ring; one that died is seen by a look at the
        // socket, taken at most once a millisecond while writes follow each other, so that a
        // stream of writes makes no system call.
        if (peerGone_.load(std::memory_order_relaxed) || out.ConsumerClosed() ||
            (PeerLookDue() && PeerHasClosed(fd))) {
            peerGone_.store(true, std::memory_order_relaxed);
            // Our own handle closed by another thread meanwhile shuts the socket too.
            return closed_.load(std::memory_order_acquire) ? ERROR_BROKEN_PIPE : ERROR_NO_DATA;
        }
        RingWriter& writer = &op == &tailOp_ ? link_->RawWriter() : link_->Writer();
        auto attempt = [&] { return writer.Write(out, op.buffer, op.length, op.done); };
        DWORD result = attempt();
        if (result == ERROR_IO_PENDING && spin &&
            link_->WriteSpin().Spin([&] { return out.Room() > 0; }, out.PeerCpu())) {
            result = attempt();
        }
        if (result == ERROR_IO_PENDING) {
            if (!link_->MakeWritePollSet(fd)) {
                return ErrorFromErrno(errno);
            }
            out.PrepareToWait(kRingWakeEvent);
            writeArmed_ = true;
            result = attempt();
        }
        WakeConsumer(out);
        if (result == ERROR_SUCCESS) {
            wroteSinceRead_.store(true, std::memory_order_relaxed);
            count = op.length;
        }
        return result;
    }

    // Whether a ringed write is to look at the socket for a peer that died without closing:
    // when the last look is a millisecond old. The monotonic clock is read without a system
    // call. A write may thus land in the ring of a peer that died within the last millisecond;
    // the next write after that millisecond fails.
    bool PeerLookDue() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t at = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        if (at - lastPeerLook_.load(std::memory_order_relaxed) < kPeerLookNanos) {
            return false;
        }
        lastPeerLook_.store(at, std::memory_order_relaxed);
        return true;
    }

    // A client's write before the server's answer: into the ring whole, or not yet, so that a
    // refusal finds only whole writes to move to the socket.
    DWORD EarlyRingWrite(PendingOp& op, DWORD& count) {
        RingProducer& out = link_->Ring().Out();
        const size_t needed = (meta_.message ? kHeaderSize : 0) + static_cast<size_t>(op.length);
        if (&op == &tailOp_ || out.Room() < needed) {
            return ERROR_IO_PENDING;
        }
        const DWORD result = link_->Writer().Write(out, op.buffer, op.length, op.done);
        if (result == ERROR_SUCCESS) {
            wroteSinceRead_.store(true, std::memory_order_relaxed);
            count = op.length;
        }
        return result;
    }

    // With writeOp_.lock held: copies the part of the write's message not yet sent into
    // tailOp_, which this end's waits and its next write carry forward. False when there is no
    // memory for it.
    bool KeepTail(const PendingOp& op) {
        const DWORD header = static_cast<DWORD>(kHeaderSize);
        const DWORD total = header + op.length;
        std::lock_guard<std::mutex> guard(tailOp_.lock);
        if (tailOp_.active) {
            return false;
        }
        const DWORD rest = total - op.done;
        char* copy = static_cast<char*>(malloc(rest > 0 ? rest : 1));
        if (copy == nullptr) {
            return false;
        }
        if (op.done < header) {
            const unsigned char prefix[kHeaderSize] = {static_cast<unsigned char>(op.length),
                                                       static_cast<unsigned char>(op.length >> 8),
                                                       static_cast<unsigned char>(op.length >> 16),
                                                       static_cast<unsigned char>(op.length >> 24)};
            std::memcpy(copy, prefix + op.done, header - op.done);
            std::memcpy(copy + (header - op.done), op.buffer, op.length);
        } else {
            std::memcpy(copy, op.buffer + (op.done - header), rest);
        }
        tailOp_.active = true;
        tailOp_.buffer = copy;
        tailOp_.length = rest;
        tailOp_.done = 0;
        tailOp_.pollFirst = false;
        tailOp_.overlapped = nullptr;
        tailOp_.target = nullptr;
        return true;
    }

    // With writeOp_.lock held: sends what it can of a kept tail; true when none is left.
    bool FlushTail() {
        std::lock_guard<std::mutex> guard(tailOp_.lock);
        if (tailOp_.active) {
            Drive(tailOp_);
        }
        return !tailOp_.active;
    }

    // With tailOp_.lock held, once it has completed.
    void ReleaseTail() {
        free(tailOp_.buffer);
        tailOp_.buffer = nullptr;
    }

    // Carries a transfer forward: its outcome and `count`, or ERROR_IO_PENDING while the socket
    // has nothing (more) for a read or no room for the rest of a write. With `block` the first
    // receive or send waits as the socket's timeout allows; every other one moves only what it
    // can at once.
    DWORD Transfer(PendingOp& op, int fd, bool block, DWORD& count) {
        if (!SocketOnly()) {
            Settle(fd, op.kind == PendingOp::Kind::kWrite);
            const RingPath path = path_.load(std::memory_order_acquire);
            if (path == RingPath::kRing) {
                if (op.kind == PendingOp::Kind::kRead && op.length == 0) {
                    return ERROR_SUCCESS;
                }
                return RingTransfer(op, fd, count);
            }
            if (path == RingPath::kAwaitAnswer && op.kind == PendingOp::Kind::kWrite) {
                return EarlyRingWrite(op, count);
            }
            if (Settling(path)) {
                return op.kind == PendingOp::Kind::kRead && op.length == 0 ? ERROR_SUCCESS
                                                                           : ERROR_IO_PENDING;
            }
        }
        if (op.kind == PendingOp::Kind::kWrite) {
            return Send(op, fd, block, count);
        }
        if (op.length == 0) {
            return ERROR_SUCCESS;
        }
        // A message pipe's framing reader stays pending only while the socket has nothing more
        // for it.
        if (meta_.message) {
            const DWORD result = reader_->Read(fd, op.buffer, op.length, op.done,
                                               ReadMode() == PIPE_READMODE_MESSAGE, block);
            count = op.done;
            return result;
        }
        const ssize_t got = recv(fd, op.buffer, op.length, block ? 0 : MSG_DONTWAIT);
        if (got > 0) {
            count = static_cast<DWORD>(got);
            return ERROR_SUCCESS;
        }
        if (got == 0) {
            return ERROR_BROKEN_PIPE;
        }
        return errno == EAGAIN || errno == EINTR ? ERROR_IO_PENDING : ErrorFromErrno(errno);
    }

    DWORD Send(PendingOp& op, int fd, bool block, DWORD& count) {
        // A kept tail is raw bytes, its header included.
        const DWORD header = meta_.message && &op != &tailOp_ ? kHeaderSize : 0;
        // Cannot wrap: WriteFile refuses a message longer than kMaxMessageSize.
        const DWORD total = header + op.length;
        if (op.length == 0 && header == 0) {
            return ERROR_SUCCESS;
        }
        unsigned char prefix[kHeaderSize] = {static_cast<unsigned char>(op.length),
                                             static_cast<unsigned char>(op.length >> 8),
                                             static_cast<unsigned char>(op.length >> 16),
                                             static_cast<unsigned char>(op.length >> 24)};
        // send costs the kernel less than sendmsg, which copies in a message header and a
        // vector first: one part goes out with send, and so does a short message, joined
        // behind its header here.
        unsigned char joined[kHeaderSize + kJoinedPayload];
        const bool join = header > 0 && op.length <= kJoinedPayload;
        if (join) {
            std::memcpy(joined, prefix, header);
            // An empty message may come without a buffer, which memcpy must not be given.
            if (op.length > 0) {
                std::memcpy(joined + header, op.buffer, op.length);
            }
        }
        int flags = block ? MSG_NOSIGNAL : MSG_DONTWAIT | MSG_NOSIGNAL;
        while (op.done < total) {
            ssize_t sent = 0;
            // A blocking send takes at most kBlockingSendPart, so that it returns in bounded
            // time while the peer keeps reading, to see whether it was interrupted meanwhile.
            const DWORD part =
                block ? std::min(total - op.done, kBlockingSendPart) : total - op.done;
            if (join) {
                sent = send(fd, joined + op.done, part, flags);
            } else if (op.done >= header) {
                sent = send(fd, op.buffer + (op.done - header), part, flags);
            } else {
                iovec parts[2] = {{prefix + op.done, header - op.done}, {op.buffer, op.length}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                sent = sendmsg(fd, &message, flags);
            }
            flags = MSG_DONTWAIT | MSG_NOSIGNAL;
            if (sent >= 0) {
                op.done += static_cast<DWORD>(sent);
            } else if (errno == EAGAIN) {
                return ERROR_IO_PENDING;
            } else if (errno != EINTR) {
                // Our own handle closed by another thread shows here as EPIPE too.
                return closed_.load(std::memory_order_acquire)
                           ? ERROR_BROKEN_PIPE
                           : ErrorFromErrno(errno, ErrnoContext::kWrite);
            }
        }
        wroteSinceRead_.store(true, std::memory_order_relaxed);
        count = op.length;
        return ERROR_SUCCESS;
    }

    const bool server_;
    const PipeMeta meta_;
    // A server end's as its instance decided it; a client's as it was when it opened.
    RingSwitch rings_ = RingSwitch::kOn;
    std::atomic<DWORD> readMode_{PIPE_READMODE_BYTE};
    std::atomic<bool> closed_{false};
    std::atomic<int> fd_{-1};
    // Written before fd_ is published and not again.
    uint32_t peerPid_ = 0;
    // Whether waits may block in the connection's socket, which is true once it is blocking
    // (every other receive and send says MSG_DONTWAIT); set before fd_ is published.
    bool blockingSocket_ = false;
    // The receive and send timeouts set on the socket, in milliseconds; kTimeoutUnknown after
    // an interrupt has shortened one.
    std::atomic<int> receiveTimeout_{kTimeoutUnknown};
    std::atomic<int> sendTimeout_{kTimeoutUnknown};
    // Guards the listening state: the listener and the move to connected.
    std::mutex stateLock_;
    const std::unique_ptr<Listener> listener_;
    PendingOp readOp_;
    PendingOp writeOp_;
    PendingOp connectOp_;
    // The rest of a message whose write was cancelled after it had begun to go out: a write of
    // raw bytes from a copy of its own (the buffer, malloc'd), with no record. Its lock is
    // taken inside writeOp_'s.
    PendingOp tailOp_;
    // Whether the last read that tried at its start had to wait (guarded by readOp_.lock), and
    // whether a write has completed since the last read started.
    bool readWaited_ = false;
    std::atomic<bool> wroteSinceRead_{false};
    // Message framing of the incoming stream, guarded by readOp_.lock.
    // Message pipes only: a byte pipe needs no read-ahead.
    std::unique_ptr<MessageReader> reader_;
    // Where the bytes go, moved on under pathLock_ (inside the write lock) by the hand-shake.
    std::atomic<RingPath> path_{RingPath::kSocket};
    std::mutex pathLock_;
    // The ring, set before the path leaves kSocket and kept until the end goes.
    std::unique_ptr<RingLink> link_;
    static constexpr int64_t kPeerLookNanos = 1000000;
    // When a ringed write last looked for a dead peer (PeerLookDue); the first write looks.
    std::atomic<int64_t> lastPeerLook_{INT64_MIN / 2};
    // A ringed write found the peer gone: every later one fails without a look.
    std::atomic<bool> peerGone_{false};
    // Whether a half asked its peer for an eventfd wake-up that it has not drained yet; under
    // readOp_.lock and writeOp_.lock.
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool ringReadAdded_ = false;
    bool ringWriteAdded_ = false;
    // The completion port the end's handle belongs to, set once (under armLock_) with the
    // handle's value and the key.
    std::atomic<CompletionPort*> port_{nullptr};
    HANDLE handle_ = nullptr;
    ULONG_PTR portKey_ = 0;
    std::atomic<bool> skipOnSuccess_{false};
    // Guards the port registrations: which operations (read, write, connect) are pending on
    // the port, and whether each descriptor is in its epoll set yet. Taken inside an
    // operation's lock and outside none.
    std::mutex armLock_;
    bool wanted_[3] = {false, false, false};
    bool connectionAdded_ = false;
    bool listeningAdded_ = false;
};

Waitable* AsWaitable(Object* object) {
    return object != nullptr && (object->GetKind() == Object::Kind::kEvent ||
                                 object->GetKind() == Object::Kind::kPipe)
               ? static_cast<Waitable*>(object)
               : nullptr;
}

PipeEnd* AsPipe(Object* object) {
    return object != nullptr && object->GetKind() == Object::Kind::kPipe
               ? static_cast<PipeEnd*>(object)
               : nullptr;
}

// The event of a record, without the low bit that keeps its completion from the port.
HANDLE EventOf(const OVERLAPPED* overlapped) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) &
                                    ~uintptr_t{1});
}

DWORD RecordStatus(const OVERLAPPED* overlapped) {
    return static_cast<DWORD>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
}

BOOL ResultFromRecord(const OVERLAPPED* overlapped, LPDWORD transferred) {
    const DWORD status = RecordStatus(overlapped);
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

// Starts an operation on `op`: completes it inside the call when the pipe allows, else leaves
// it pending (overlapped) or waits for it (no record).
BOOL StartOp(PipeEnd* end, PendingOp& op, void* buffer, DWORD length, LPDWORD transferred,
             LPOVERLAPPED overlapped) {
    Waitable* target = nullptr;
    HandleRef event(overlapped != nullptr ? EventOf(overlapped) : nullptr);
    if (overlapped != nullptr) {
        if (EventOf(overlapped) != nullptr) {
            if (!event || event.Get()->GetKind() != Object::Kind::kEvent) {
                return Fail(ERROR_INVALID_HANDLE);
            }
            target = static_cast<Waitable*>(event.Get());
        } else {
            target = end;
        }
    }
    // An operation of a handle that belongs to a port reports there, unless the low bit of its
    // record's event asks for the event alone.
    Packet* packet = nullptr;
    CompletionPort* port = end->Port();
    if (overlapped != nullptr && port != nullptr &&
        (reinterpret_cast<uintptr_t>(overlapped->hEvent) & 1) == 0) {
        packet = port->NewPacket(end->PortKey());
        if (packet == nullptr) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    std::unique_lock<std::mutex> guard(op.lock);
    if (op.active) {
        // One operation of each kind at a time per end, as the library uses them. A refused
        // call leaves everything as it was, the event of the operation in progress included.
        CompletionPort::Discard(packet);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    op.active = true;
    op.buffer = static_cast<char*>(buffer);
    op.length = length;
    op.done = 0;
    op.pollFirst = false;
    op.cancelRequested = false;
    op.overlapped = overlapped;
    op.target = nullptr;
    if (overlapped != nullptr) {
        overlapped->InternalHigh = 0;
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING),
                         __ATOMIC_RELEASE);
    }
    // Tried before it is attached anywhere: nobody can wait for it yet, and a transfer that
    // completes at once, as most do, then only sets its target.
    if (end->ExpectsToWait(op)) {
        op.pollFirst = true;
    } else {
        op.startMaySpin = packet == nullptr;
        end->Drive(op);
        op.startMaySpin = false;
        end->NoteStart(op);
    }
    if (!op.active) {
        if (target != nullptr) {
            target->Set();
        }
        // Completed inside the call: a success reports to the port unless the handle asked to
        // skip it; so does the end of a message too long for the buffer, which is no failure
        // to the port. A failure is reported by the call alone.
        if (packet != nullptr && ((op.error == ERROR_SUCCESS && !end->SkipsOnSuccess()) ||
                                  op.error == ERROR_MORE_DATA)) {
            port->Queue(packet, overlapped, op.error, op.count);
        } else {
            CompletionPort::Discard(packet);
        }
    } else if (overlapped != nullptr) {
        target->Ref();
        op.target = target;
        target->ResetAndAttach(&op);
        if (packet != nullptr) {
            op.packet = packet;
            end->ArmForPort(op);
        }
        return Fail(ERROR_IO_PENDING);
    } else {
        guard.unlock();
        WaitForOp(op, nullptr, INFINITE);
        guard.lock();
    }
    if (transferred != nullptr) {
        *transferred = op.count;
    }
    return op.error == ERROR_SUCCESS ? TRUE : Fail(op.error);
}

// What a transfer checks before it starts; returns the error it fails with, or 0. A server end
// without its client takes one that came before ConnectNamedPipe, which is connected already,
// as on Windows.
DWORD CheckTransfer(PipeEnd* end, const void* buffer, DWORD count, LPDWORD transferred) {
    if (end == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (buffer == nullptr && count > 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (end->IsServer() && end->ConnectionFd() < 0) {
        DWORD error = 0;
        if (end->TryAcceptForCall(error) != PipeEnd::AcceptResult::kAccepted) {
            return ERROR_PIPE_LISTENING;
        }
    }
    return 0;
}

// Makes `end` a handle, taking over the caller's reference; INVALID_HANDLE_VALUE with the error
// when the end lacks its buffer, or the handle table is full.
HANDLE PublishEnd(PipeEnd* end) {
    if (!end->IsUsable()) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        end->Unref();
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(end);
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

// The key of a name that a client opens or waits for; false with the error set when the name is
// another machine's, which no client of the stand-in reaches, or not a pipe's.
bool ClientNameKey(LPCWSTR name, char (&key)[kNameKeyLength + 1]) {
    switch (PipeNameKey(name, key)) {
        case PipeNameKind::kLocal:
            return true;
        case PipeNameKind::kRemote:
            Fail(ERROR_BAD_NETPATH);
            return false;
        case PipeNameKind::kInvalid:
            break;
    }
    Fail(ERROR_PATH_NOT_FOUND);
    return false;
}

}  // namespace

DWORD AssociatePipe(HANDLE file, CompletionPort* port, ULONG_PTR key) {
    HandleRef ref(file);
    PipeEnd* end = AsPipe(ref.Get());
    if (end == nullptr) {
        return ref ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    }
    return end->Associate(file, port, key);
}

DWORD SetPipeNotificationModes(HANDLE file, UCHAR flags) {
    HandleRef ref(file);
    PipeEnd* end = AsPipe(ref.Get());
    if (end == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (flags != FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    end->SetSkipOnSuccess();
    return ERROR_SUCCESS;
}

void ServicePortEvent(CompletionPort* port, uint64_t data) {
    HandleRef ref(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(data & ~kListeningTag)));
    PipeEnd* end = AsPipe(ref.Get());
    if (end != nullptr && end->Port() == port) {
        end->ServicePort((data & kListeningTag) != 0);
    }
}

DWORD ReadPeerCredentials(HANDLE pipe, PeerCredentials& credentials) {
    HandleRef ref(pipe);
    PipeEnd* end = AsPipe(ref.Get());
    if (end == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // A client that reached the instance before ConnectNamedPipe is connected all the same.
    DWORD ignored = 0;
    if (end->IsServer() && end->ConnectionFd() < 0 &&
        end->TryAcceptForCall(ignored) != PipeEnd::AcceptResult::kAccepted) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    if (end->ConnectionFd() < 0) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    // Both were read from the connection's credentials when it was made, and the connection
    // was taken only when the peer's user was ours.
    credentials.serverEnd = end->IsServer();
    credentials.processId = end->PeerPid();
    credentials.userId = end->Meta().uid;
    return ERROR_SUCCESS;
}

}  // namespace standin

using standin::HandleRef;
using standin::PipeMeta;

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                               DWORD outBufferSize, DWORD inBufferSize, DWORD,
                               LPSECURITY_ATTRIBUTES) {
    char key[standin::kNameKeyLength + 1];
    // Win32 makes pipes on the local machine only.
    if (standin::PipeNameKey(name, key) != standin::PipeNameKind::kLocal) {
        standin::Fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD knownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                            FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH;
    const DWORD knownMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;
    const bool message = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    if ((openMode & ~knownOpen) != 0 || (openMode & PIPE_ACCESS_DUPLEX) == 0 ||
        (pipeMode & ~knownMode) != 0 || (!message && (pipeMode & PIPE_READMODE_MESSAGE) != 0) ||
        maxInstances < 1 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        standin::Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool first = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    PipeMeta meta{standin::OwnUid(), message, maxInstances, outBufferSize, inBufferSize};
    standin::Listener* listener = nullptr;
    const DWORD error = standin::Listener::Create(key, first, meta, listener);
    if (error != ERROR_SUCCESS) {
        standin::Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    auto* end = new (std::nothrow) standin::PipeEnd(meta, listener);
    if (end == nullptr) {
        // The end would have owned the listener: without it the listener is released here.
        delete listener;
        standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    end->SetReadMode(pipeMode & PIPE_READMODE_MESSAGE);
    return standin::PublishEnd(end);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    char key[standin::kNameKeyLength + 1];
    if (!standin::ClientNameKey(name, key)) {
        return INVALID_HANDLE_VALUE;
    }
    int fd = -1;
    PipeMeta meta;
    uint32_t serverPid = 0;
    bool offer = false;
    const standin::RingSwitch rings = standin::RingSwitchFor(key);
    const DWORD error = standin::ConnectToInstance(key, fd, meta, serverPid, offer);
    if (error != ERROR_SUCCESS) {
        standin::Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    auto* end = new (std::nothrow) standin::PipeEnd(meta, nullptr);
    if (end == nullptr) {
        close(fd);
        standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD adopted = end->AdoptConnection(fd, serverPid, offer, rings);
    if (adopted != ERROR_SUCCESS) {
        // The end closes the socket with itself.
        end->Unref();
        standin::Fail(adopted);
        return INVALID_HANDLE_VALUE;
    }
    return standin::PublishEnd(end);
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD milliseconds) {
    char key[standin::kNameKeyLength + 1];
    if (!standin::ClientNameKey(name, key)) {
        return FALSE;
    }
    // The servers' default wait is not recorded with the name: Windows' own default for a
    // server that gives none.
    constexpr DWORD kDefaultPipeWaitMillis = 50;
    const DWORD error = standin::WaitForInstance(
        key, milliseconds == NMPWAIT_USE_DEFAULT_WAIT ? kDefaultPipeWaitMillis : milliseconds);
    if (error != ERROR_SUCCESS) {
        standin::Fail(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (end == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    if (!end->IsServer()) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD error = 0;
    switch (end->TryAcceptForCall(error)) {
        case standin::PipeEnd::AcceptResult::kAccepted:
            return standin::Fail(
                standin::PeerHasClosed(end->ConnectionFd()) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        case standin::PipeEnd::AcceptResult::kFailed:
            return standin::Fail(error);
        case standin::PipeEnd::AcceptResult::kNone:
            break;
    }
    return standin::StartOp(end, end->ConnectOp(), nullptr, 0, nullptr, overlapped);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD transferred,
                     LPOVERLAPPED overlapped) {
    HandleRef ref(file);
    if (ref && ref.Get()->GetKind() == standin::Object::Kind::kFile) {
        return standin::ReadStdFile(ref.Get(), buffer, count, transferred, overlapped);
    }
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (const DWORD error = standin::CheckTransfer(end, buffer, count, transferred)) {
        return standin::Fail(error);
    }
    return standin::StartOp(end, end->ReadOp(), buffer, count, transferred, overlapped);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD transferred,
                      LPOVERLAPPED overlapped) {
    HandleRef ref(file);
    if (ref && ref.Get()->GetKind() == standin::Object::Kind::kFile) {
        return standin::WriteStdFile(ref.Get(), buffer, count, transferred, overlapped);
    }
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (const DWORD error = standin::CheckTransfer(end, buffer, count, transferred)) {
        return standin::Fail(error);
    }
    if (end->Meta().message && count > standin::kMaxMessageSize) {
        // No message that long can be framed, nor carried by Win32; refused before anything
        // is sent, so that the peer's framing stays intact.
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    const BOOL done = standin::StartOp(end, end->WriteOp(), const_cast<void*>(buffer), count,
                                       transferred, overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        standin::RememberPendingWrite(file);
    }
    return done;
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                BOOL wait) {
    return GetOverlappedResultEx(file, overlapped, transferred, wait ? INFINITE : 0, FALSE);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                  DWORD milliseconds, BOOL) {
    if (overlapped == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    const uint64_t deadline = standin::WaitDeadline(milliseconds);
    for (;;) {
        if (standin::RecordStatus(overlapped) != STATUS_PENDING) {
            return standin::ResultFromRecord(overlapped, transferred);
        }
        // A pending operation is found through what its completion signals: the record's
        // event, or the handle when the record has none. The handle passed matters only then,
        // so that a record whose handle another thread has closed is still waited out.
        HandleRef ref(standin::EventOf(overlapped) != nullptr ? standin::EventOf(overlapped)
                                                              : file);
        standin::Waitable* target = standin::AsWaitable(ref.Get());
        if (target == nullptr) {
            return standin::Fail(ERROR_INVALID_HANDLE);
        }
        standin::PendingOp* op = target->FindAttached(overlapped);
        if (op == nullptr) {
            // A completion publishes the record before it detaches, so a record still pending
            // here belongs to no operation signalling this object.
            return standin::RecordStatus(overlapped) != STATUS_PENDING
                       ? standin::ResultFromRecord(overlapped, transferred)
                       : standin::Fail(ERROR_INVALID_PARAMETER);
        }
        standin::OpOwner* owner = op->owner;
        const DWORD left = standin::MillisecondsLeft(milliseconds, deadline);
        if (left == 0) {
            {
                std::lock_guard<std::mutex> guard(op->lock);
                if (op->active && op->overlapped == overlapped) {
                    owner->Drive(*op);
                }
            }
            owner->Unref();
            if (standin::RecordStatus(overlapped) != STATUS_PENDING) {
                return standin::ResultFromRecord(overlapped, transferred);
            }
            return standin::Fail(milliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
        }
        standin::WaitForOp(*op, overlapped, left);
        owner->Unref();
    }
}

BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    HandleRef ref(file);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (end == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    return end->Cancel(overlapped) ? TRUE : standin::Fail(ERROR_NOT_FOUND);
}

void StandinSetSharedMemory(BOOL on) { standin::SetRingPathForProcess(on != FALSE); }

BOOL StandinSetSharedMemoryForName(LPCWSTR name, BOOL on) {
    char key[standin::kNameKeyLength + 1];
    if (standin::PipeNameKey(name, key) != standin::PipeNameKind::kLocal) {
        return standin::Fail(ERROR_INVALID_NAME);
    }
    return standin::SetRingPathForName(key, on != FALSE) ? TRUE
                                                         : standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
}

const char* StandinSharedMemoryPath(HANDLE pipe) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    return end != nullptr ? end->PathName() : nullptr;
}

int StandinActiveOperations(HANDLE pipe) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    return end != nullptr ? end->ActiveOperations() : -1;
}

void StandinCountBlockedWaiters(void) { standin::CountBlockedWaiters(); }

long StandinBlockedWaiters(void) { return standin::BlockedWaiters(); }

void StandinSetBlockingCallHook(StandinBlockingCallHook hook) {
    standin::blockingCallHook.store(hook, std::memory_order_release);
}

BOOL WINAPI GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize,
                             LPDWORD inBufferSize, LPDWORD maxInstances) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (end == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    const PipeMeta& meta = end->Meta();
    if (flags != nullptr) {
        *flags = (end->IsServer() ? PIPE_SERVER_END : PIPE_CLIENT_END) |
                 (meta.message ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE);
    }
    if (outBufferSize != nullptr) *outBufferSize = meta.outBufferSize;
    if (inBufferSize != nullptr) *inBufferSize = meta.inBufferSize;
    if (maxInstances != nullptr) *maxInstances = meta.maxInstances;
    return TRUE;
}

BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                          LPDWORD totalBytesAvail, LPDWORD bytesLeftThisMessage) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (end == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    if (buffer != nullptr && bufferSize > 0) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD total = 0;
    DWORD left = 0;
    const DWORD error = end->Peek(total, left);
    if (error != ERROR_SUCCESS) {
        return standin::Fail(error);
    }
    if (bytesRead != nullptr) *bytesRead = 0;
    if (totalBytesAvail != nullptr) *totalBytesAvail = total;
    if (bytesLeftThisMessage != nullptr) *bytesLeftThisMessage = left;
    return TRUE;
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
    HandleRef ref(pipe);
    standin::PipeEnd* end = standin::AsPipe(ref.Get());
    if (end == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    if (mode == nullptr) {
        return TRUE;
    }
    if ((*mode & ~PIPE_READMODE_MESSAGE) != 0 ||
        (!end->Meta().message && (*mode & PIPE_READMODE_MESSAGE) != 0)) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    end->SetReadMode(*mode & PIPE_READMODE_MESSAGE);
    return TRUE;
}

}  // extern "C"
