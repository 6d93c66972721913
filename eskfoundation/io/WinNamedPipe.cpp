#include "eskfoundation/io/WinNamedPipe.h"

#include <atomic>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/PipeWaitObserver.h"
#include "eskfoundation/io/SharedMemoryPath.h"
#include "eskfoundation/io/WinCompletionEngine.h"
#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/Monitor.h"

namespace eskfoundation::io {

namespace {

constexpr int32_t kAccessRead = 0x1;
constexpr int32_t kAccessWrite = 0x2;

data::IEskString* CloneName(const data::IEskString* name) {
    return name != nullptr ? name->Clone() : nullptr;
}

// Results are signed 32-bit counts, so one transfer moves at most 2^31 - 1 bytes. Passing the
// low 32 bits of a larger count instead would turn 4 GiB into a transfer of nothing, which a
// read reports as the end of the stream.
constexpr uint64_t kMaxTransfer = 0x7FFFFFFF;

DWORD TransferCount(uint64_t count) {
    return static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
}

constexpr uint32_t kClosing = 1u << 30;
constexpr uint32_t kReleased = 1u << 31;
constexpr uint32_t kCallMask = kClosing - 1;

// Read as the system writes it, from another thread.
bool IsPending(OVERLAPPED& record) {
    return std::atomic_ref<ULONG_PTR>(record.Internal).load(std::memory_order_acquire) ==
           STATUS_PENDING;
}

// The event of a direct transfer, with the low bit that tells the system to queue no packet for
// it: on a pipe attached to the completion engine, a packet would hand the engine a record on
// this call's stack.
HANDLE WithoutPacket(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
}

void CloseIfValid(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace

// One call on the pipe, from Enter to Leave.
class WinNamedPipe::InFlight {
public:
    explicit InFlight(const WinNamedPipe& pipe) : pipe_(pipe), handle_(pipe.Enter()) {}
    ~InFlight() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            pipe_.Leave();
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    HANDLE Handle() const { return handle_; }

private:
    const WinNamedPipe& pipe_;
    const HANDLE handle_;
};

WinNamedPipe::WinNamedPipe(const data::IEskString* name, int32_t accessFlags, DWORD securityFlags)
    : name_(CloneName(name)),
      timeout_(0),
      readEvent_(INVALID_HANDLE_VALUE),
      writeEvent_(INVALID_HANDLE_VALUE),
      pipe_(INVALID_HANDLE_VALUE),
      state_(0),
      ended_(false),
      attached_(false) {
    try {
        if (name_ == nullptr) {
            base::RaiseNullPtr();
        }
        CreateEvents();
        DWORD access = 0;
        if ((accessFlags & kAccessRead) != 0) {
            access |= GENERIC_READ;
        }
        if ((accessFlags & kAccessWrite) != 0) {
            // Not GENERIC_WRITE, whose FILE_APPEND_DATA is FILE_CREATE_PIPE_INSTANCE on a pipe:
            // a server that admits other accounts withholds that right, which no client needs.
            // Writing the attributes is what the read-mode switch takes.
            access |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
        }
        // The name is the complete path: nothing is prefixed, and a busy pipe is not waited for.
        pipe_ = system::SysCreateFile(reinterpret_cast<const WCHAR*>(name_->Characters()), access,
                                      0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | securityFlags, nullptr);
        peer_ = PeerIdentity::Read(pipe_, false);
    } catch (...) {
        CloseEvents();
        Release(name_);
        throw;
    }
    AutoRelease(this);
}

WinNamedPipe::WinNamedPipe(const data::IEskString* name, HANDLE pipeHandle, bool attached)
    : name_(CloneName(name)),
      timeout_(0),
      readEvent_(INVALID_HANDLE_VALUE),
      writeEvent_(INVALID_HANDLE_VALUE),
      pipe_(INVALID_HANDLE_VALUE),
      state_(0),
      ended_(false),
      attached_(attached) {
    try {
        CreateEvents();
    } catch (...) {
        Release(name_);
        throw;
    }
    pipe_ = pipeHandle;
    peer_ = PeerIdentity::Read(pipe_, true);
    AutoRelease(this);
}

WinNamedPipe::~WinNamedPipe() {
    Close();
    CloseEvents();
    Release(name_);
}

void WinNamedPipe::CreateEvents() {
    // Manual reset and signalled: each transfer resets its event when it starts.
    readEvent_ = system::SysCreateEvent(TRUE, TRUE, nullptr, nullptr);
    writeEvent_ = system::SysCreateEvent(TRUE, TRUE, nullptr, nullptr);
}

void WinNamedPipe::CloseEvents() {
    CloseIfValid(writeEvent_);
    CloseIfValid(readEvent_);
}

DWORD WinNamedPipe::WaitMilliseconds(double timeout) {
    if (timeout == 0) {
        return INFINITE;
    }
    const double milliseconds = timeout * 1000.0;
    // Written so that a NaN, which no comparison holds for, also waits without limit instead
    // of reaching an undefined conversion.
    if (!(milliseconds <= 2147483647.0)) {
        return INFINITE;
    }
    return static_cast<DWORD>(static_cast<int32_t>(milliseconds));
}

const char* WinNamedPipe::SharedMemoryReason() const {
    InFlight call(*this);
    if (call.Handle() == INVALID_HANDLE_VALUE) {
        base::RaiseIllegalState("Pipe closed");
    }
    return SharedMemoryPath::Of(call.Handle());
}

HANDLE WinNamedPipe::Enter() const {
    if ((state_.fetch_add(1) & kClosing) != 0) {
        Leave();
        return INVALID_HANDLE_VALUE;
    }
    return pipe_;
}

void WinNamedPipe::Leave() const {
    // Only a call that leaves a closing pipe with nothing else in flight can release it; every
    // other one is spared the compare-and-swap.
    if (state_.fetch_sub(1) - 1 == kClosing) {
        ReleaseIfIdle();
    }
}

void WinNamedPipe::ReleaseIfIdle() const {
    uint32_t idle = kClosing;
    if (state_.compare_exchange_strong(idle, kClosing | kReleased)) {
        CloseHandle(pipe_);
    }
}

bool WinNamedPipe::IsClosing() const { return (state_.load() & kClosing) != 0; }

DWORD WinNamedPipe::AwaitTransfer(HANDLE pipe, OVERLAPPED* record, DWORD& count) {
    // A Close that came between the start of this call and the start of its transfer has not
    // seen the transfer; it is cancelled here instead.
    if (IsClosing()) {
        CancelIoEx(pipe, record);
    }
    // One call waits on the record's event and collects the outcome. Until the transfer has
    // ended, the system may still write into the record on this stack and into the caller's
    // buffer; the handle is still open, since this call is in flight.
    BOOL done = FALSE;
    DWORD error = 0;
    {
        PipeWaitScope waiting;
        done = GetOverlappedResultEx(pipe, record, &count,
                                     WaitMilliseconds(timeout_.load(std::memory_order_relaxed)),
                                     FALSE);
        error = done ? 0 : GetLastError();
    }
    if (!done && IsPending(*record)) {
        // The time ran out (a limit under a millisecond waits for none, which reports the
        // transfer incomplete), or the wait itself failed: closing cancels every transfer in
        // flight, this one included, which is then waited out.
        Close();
        if (GetOverlappedResult(pipe, record, &count, TRUE)) {
            // It completed in that moment after all: its bytes are the caller's.
            return 0;
        }
        if (error == WAIT_TIMEOUT || error == ERROR_IO_INCOMPLETE) {
            RaiseTimeOut("Pipe operation timed out");
        }
        return error;
    }
    // A transfer that Close cancelled ends as one whose peer has gone.
    return error == ERROR_OPERATION_ABORTED && IsClosing() ? ERROR_BROKEN_PIPE : error;
}

int32_t WinNamedPipe::Read(void* buffer, uint64_t count) {
    InFlight call(*this);
    OVERLAPPED record{};
    record.hEvent = WithoutPacket(readEvent_);
    DWORD got = 0;
    if (ReadFile(call.Handle(), buffer, TransferCount(count), &got, &record)) {
        return static_cast<int32_t>(got);
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        error = AwaitTransfer(call.Handle(), &record, got);
        if (error == 0) {
            return static_cast<int32_t>(got);
        }
    }
    if (error == ERROR_BROKEN_PIPE) {
        ended_.store(true);
        return 0;
    }
    system::RaiseSysError("ReadFile", error);
}

int32_t WinNamedPipe::Write(const void* buffer, uint64_t count) {
    InFlight call(*this);
    OVERLAPPED record{};
    record.hEvent = WithoutPacket(writeEvent_);
    DWORD put = 0;
    if (WriteFile(call.Handle(), buffer, TransferCount(count), &put, &record)) {
        return static_cast<int32_t>(put);
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        error = AwaitTransfer(call.Handle(), &record, put);
        if (error == 0) {
            return static_cast<int32_t>(put);
        }
    }
    system::RaiseSysError("WriteFile", error);
}

void WinNamedPipe::AttachToEngine() {
    InFlight call(*this);
    if (call.Handle() == INVALID_HANDLE_VALUE) {
        base::RaiseIllegalState("Pipe closed");
    }
    // A second attach waits for the first: it must not return, and let its caller start an
    // operation, before the handle is tied, and tying it twice would fail with
    // ERROR_INVALID_PARAMETER.
    thread::EskSynchronized attaching(&attached_);
    if (attached_.load()) {
        return;
    }
    WinCompletionEngine::Process().Attach(call.Handle());
    attached_.store(true);
}

template <class Start>
void WinNamedPipe::StartOperation(WinPipeOperation& operation, Start&& start) {
    // The starting call holds the handle open of its own, so that the cancel below never meets
    // a handle that a fast completion has let go.
    InFlight call(*this);
    if (call.Handle() == INVALID_HANDLE_VALUE) {
        base::RaiseIllegalState("Pipe closed");
    }
    if (!attached_.load()) {
        base::RaiseIllegalState("Pipe not attached");
    }
    WinCompletionEngine& engine = WinCompletionEngine::Process();
    // The operation's own count, which its completion gives back; a Close since the call began
    // has already let it go.
    if (Enter() == INVALID_HANDLE_VALUE) {
        base::RaiseIllegalState("Pipe closed");
    }
    operation.pipe_ = this;
    start(engine, call.Handle());
    // A Close that came between Enter and the start has not seen the operation.
    if (IsClosing()) {
        CancelIoEx(call.Handle(), nullptr);
    }
}

void WinNamedPipe::StartRead(void* buffer, uint64_t count, WinPipeOperation& operation) {
    StartOperation(operation, [&](WinCompletionEngine& engine, HANDLE handle) {
        engine.Read(handle, buffer, TransferCount(count), operation);
    });
}

bool WinNamedPipe::StartWrite(const void* buffer, uint64_t count, WinPipeOperation& operation) {
    bool done = false;
    StartOperation(operation, [&](WinCompletionEngine& engine, HANDLE handle) {
        done = engine.Write(handle, buffer, TransferCount(count), operation);
    });
    return done;
}

void WinNamedPipe::Cancel(WinPipeOperation& operation) {
    InFlight call(*this);
    if (call.Handle() != INVALID_HANDLE_VALUE) {
        CancelIoEx(call.Handle(), operation.Record());
    }
}

void WinNamedPipe::Flush() {}

void WinNamedPipe::Close() {
    // Marks the pipe closing and counts this Close in flight in one step, so that the handle
    // stays open while it wakes the calls that are.
    uint32_t state = state_.load();
    do {
        if ((state & kClosing) != 0) {
            return;
        }
    } while (!state_.compare_exchange_weak(state, (state | kClosing) + 1));
    if ((state & kCallMask) > 0) {
        CancelIoEx(pipe_, nullptr);
    }
    Leave();
}

void* WinNamedPipe::Handle() const { return IsClosing() ? INVALID_HANDLE_VALUE : pipe_; }

double WinNamedPipe::GetTimeout() const { return timeout_.load(std::memory_order_relaxed); }

void WinNamedPipe::SetTimeout(double seconds) {
    if (seconds < 0) {
        base::RaiseIllegalArgument("timeout < 0");
    }
    timeout_.store(seconds, std::memory_order_relaxed);
}

IEskChannel* WinNamedPipe::OutChannel() { return this; }

uint32_t WinNamedPipe::OutBufferSize() const {
    InFlight call(*this);
    DWORD out = 0;
    system::SysGetNamedPipeInfo(call.Handle(), nullptr, &out, nullptr, nullptr);
    return out;
}

IEskChannel* WinNamedPipe::InChannel() { return this; }

uint32_t WinNamedPipe::InBufferSize() const {
    InFlight call(*this);
    DWORD in = 0;
    system::SysGetNamedPipeInfo(call.Handle(), nullptr, nullptr, &in, nullptr);
    return in;
}

data::IEskString* WinNamedPipe::GetName() const { return name_; }

bool WinNamedPipe::HasEnded() const { return ended_.load(); }

uint32_t WinNamedPipe::Available() const {
    InFlight call(*this);
    if (call.Handle() == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD total = 0;
    if (!PeekNamedPipe(call.Handle(), nullptr, 0, nullptr, &total, nullptr)) {
        const DWORD error = GetLastError();
        // The peer has gone and nothing is left: the next read gives the end of the stream.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
            return 0;
        }
        system::RaiseSysError("PeekNamedPipe", error);
    }
    return total;
}

}  // namespace eskfoundation::io
