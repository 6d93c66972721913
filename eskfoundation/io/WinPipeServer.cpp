#include "eskfoundation/io/WinPipeServer.h"

#include <chrono>
#include <cstring>
#include <new>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/PipeWaitObserver.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/Monitor.h"

namespace eskfoundation::io {

namespace {

constexpr DWORD kOpenMode = FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX;
constexpr DWORD kDefaultClientWait = 0xFFFFFFFF;

const char kClosed[] = "IEskPipeServer already closed";

PipeServerSettings SingleInstance(int32_t sendBufferSize, int32_t recvBufferSize, int32_t pipeMode,
                                  bool firstInstance) {
    PipeServerSettings settings;
    settings.sendBufferSize = sendBufferSize;
    settings.recvBufferSize = recvBufferSize;
    settings.pipeMode = pipeMode;
    settings.firstInstance = firstInstance;
    return settings;
}

}  // namespace

WinPipeServer::WinPipeServer(const data::IEskString* name, int32_t sendBufferSize,
                             int32_t recvBufferSize, int32_t pipeMode, bool firstInstance)
    : WinPipeServer(name, SingleInstance(sendBufferSize, recvBufferSize, pipeMode, firstInstance)) {
}

WinPipeServer::WinPipeServer(const data::IEskString* name, const PipeServerSettings& settings,
                             const ServerAccess& access)
    : security_(access),
      name_(name != nullptr ? name->Clone() : nullptr),
      settings_(settings),
      closeEvent_(INVALID_HANDLE_VALUE),
      arrivalEvent_(INVALID_HANDLE_VALUE),
      slots_(nullptr),
      slotCount_(settings.backlog < 1 ? 1 : settings.backlog),
      arrivals_(0),
      firstPending_(settings.firstInstance),
      tied_(false),
      waitingHead_(nullptr),
      waitingTail_(nullptr),
      state_(0) {
    try {
        if (name_ == nullptr) {
            base::RaiseNullPtr();
        }
        slots_ = new (std::nothrow) Slot[static_cast<size_t>(slotCount_)];
        if (slots_ == nullptr) {
            base::RaiseOutOfMemory();
        }
        for (int32_t i = 0; i < slotCount_; ++i) {
            slots_[i].server = this;
        }
        closeEvent_ = system::SysCreateEvent(TRUE, FALSE, nullptr, nullptr);
        // Manual reset: Accept resets it before it looks at the records, so that a client who
        // comes after the look sets it again and the wait that follows returns.
        arrivalEvent_ = system::SysCreateEvent(TRUE, FALSE, nullptr, nullptr);
        Fill();
    } catch (...) {
        ReleaseResources();
        throw;
    }
    AutoRelease(this);
}

WinPipeServer::~WinPipeServer() {
    // As Close, but without raising: a destructor must not throw.
    SetEvent(closeEvent_);
    Fail(TakeWaiting(), ERROR_OPERATION_ABORTED);
    {
        thread::EskSynchronized monitor(this);
        CloseAll();
    }
    ReleaseResources();
}

void WinPipeServer::ReleaseResources() {
    if (slots_ != nullptr) {
        CloseAll();
        delete[] slots_;
        slots_ = nullptr;
    }
    for (HANDLE* event : {&closeEvent_, &arrivalEvent_}) {
        if (*event != INVALID_HANDLE_VALUE) {
            CloseHandle(*event);
            *event = INVALID_HANDLE_VALUE;
        }
    }
    Release(name_);
    name_ = nullptr;
}

void WinPipeServer::StartInstance(Slot& slot, bool first) {
    const DWORD openMode = first ? (kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE) : kOpenMode;
    slot.instance = system::SysCreateNamedPipe(
        reinterpret_cast<const WCHAR*>(name_->Characters()), openMode,
        static_cast<DWORD>(settings_.pipeMode) | security_.PipeModeFlags(),
        static_cast<DWORD>(settings_.maxInstances), static_cast<DWORD>(settings_.sendBufferSize),
        static_cast<DWORD>(settings_.recvBufferSize), kDefaultClientWait, security_.Attributes());
    if (tied_) {
        try {
            WinCompletionEngine::Process().Attach(slot.instance);
        } catch (...) {
            CloseHandle(slot.instance);
            slot.instance = INVALID_HANDLE_VALUE;
            throw;
        }
    }
    Connect(slot);
}

void WinPipeServer::Connect(Slot& slot) {
    OVERLAPPED* record = slot.Record();
    std::memset(record, 0, sizeof *record);
    // A tied connect reports to the slot, which signals the event once it has noted the
    // client; the system's own signal would only wake a blocking Accept too early.
    record->hEvent = tied_ ? nullptr : arrivalEvent_;
    slot.arrival = 0;
    slot.pending = false;
    // An overlapped connect reports its outcome through the last error whatever it returns.
    const BOOL result = ConnectNamedPipe(slot.instance, record);
    const DWORD error = GetLastError();
    if (result && tied_) {
        // Its packet comes as for a connect that pended: the slot is not free before.
        slot.pending = true;
        return;
    }
    // A TRUE result means the client is there already, as with ERROR_PIPE_CONNECTED. A client
    // that came and already left (ERROR_NO_DATA) is handed over too, as a connection that has
    // ended: one client leaving early must not close the server for everyone else.
    if (result || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        slot.arrival = ++arrivals_;
        return;
    }
    if (error == ERROR_IO_PENDING) {
        slot.pending = true;
        return;
    }
    // The code read right after the call is the one raised: closing runs calls of its own. The
    // instance goes, the server stays open, and a later Accept makes another.
    CloseSlot(slot);
    system::RaiseSysError("ConnectNamedPipe", error);
}

void WinPipeServer::Fill() {
    int32_t live = 0;
    for (int32_t i = 0; i < slotCount_; ++i) {
        live += slots_[i].instance != INVALID_HANDLE_VALUE ? 1 : 0;
    }
    for (int32_t i = 0; i < slotCount_ && live < slotCount_; ++i) {
        Slot& slot = slots_[i];
        if (slot.instance != INVALID_HANDLE_VALUE) {
            continue;
        }
        try {
            StartInstance(slot, firstPending_);
        } catch (const system::EskSysError&) {
            // The instance limit reached (ERROR_PIPE_BUSY), or the system out of something:
            // the instances there serve on, and a later Accept tries again.
            if (live == 0) {
                throw;
            }
            return;
        }
        firstPending_ = false;
        ++live;
    }
}

WinPipeServer::Slot* WinPipeServer::FirstArrived() {
    Slot* first = nullptr;
    for (int32_t i = 0; i < slotCount_; ++i) {
        Slot& slot = slots_[i];
        if (slot.instance == INVALID_HANDLE_VALUE) {
            continue;
        }
        // Which of several clients seen in one look came first, the records do not tell; the
        // ones seen in an earlier look go before them.
        if (!tied_ && slot.arrival == 0 && slot.pending &&
            HasOverlappedIoCompleted(slot.Record())) {
            slot.arrival = ++arrivals_;
        }
        if (slot.arrival != 0 && (first == nullptr || slot.arrival < first->arrival)) {
            first = &slot;
        }
    }
    return first;
}

void WinPipeServer::CloseSlot(Slot& slot) {
    if (slot.instance == INVALID_HANDLE_VALUE) {
        return;
    }
    if (slot.pending) {
        // Until the pending connect has ended, the system may write into the slot's record,
        // which lives as long as this object: it is cancelled and waited out first. A connect
        // that has completed costs nothing. The cancel ends the connect later, not inside the
        // call, and the records share the arrival event, which another slot's client may have
        // set already; so this record's own state decides, and the event is reset before each
        // look. Only a closed server gets here with a connect pending, so no Accept misses the
        // arrivals that the reset clears.
        CancelIoEx(slot.instance, slot.Record());
        while (!HasOverlappedIoCompleted(slot.Record())) {
            ResetEvent(arrivalEvent_);
            if (!HasOverlappedIoCompleted(slot.Record())) {
                WaitForSingleObject(arrivalEvent_, INFINITE);
            }
        }
    }
    CloseHandle(slot.instance);
    slot.instance = INVALID_HANDLE_VALUE;
    slot.arrival = 0;
    slot.pending = false;
}

void WinPipeServer::CloseAll() {
    // A tied connect pending is cancelled and its packet waited for: until the slot has heard
    // of it, the engine may still call the slot. The slot clears `pending` and signals the
    // event under the state's monitor, so the reset below, under it too, loses no signal.
    for (;;) {
        bool waiting = false;
        {
            thread::EskSynchronized state(&state_);
            for (int32_t i = 0; i < slotCount_; ++i) {
                Slot& slot = slots_[i];
                if (tied_ && slot.pending) {
                    CancelIoEx(slot.instance, slot.Record());
                    waiting = true;
                } else {
                    CloseSlot(slot);
                }
            }
            if (waiting) {
                ResetEvent(arrivalEvent_);
            }
        }
        if (!waiting) {
            return;
        }
        WaitForSingleObject(arrivalEvent_, INFINITE);
    }
}

void WinPipeServer::Tie() {
    WinCompletionEngine& engine = WinCompletionEngine::Process();
    tied_ = true;
    for (int32_t i = 0; i < slotCount_; ++i) {
        Slot& slot = slots_[i];
        if (slot.instance == INVALID_HANDLE_VALUE) {
            continue;
        }
        // A connect started before the tie is ended first: a packet of it might otherwise come
        // on one system and not on another. The instance keeps listening, so no client goes.
        if (slot.pending) {
            CancelIoEx(slot.instance, slot.Record());
            while (!HasOverlappedIoCompleted(slot.Record())) {
                ResetEvent(arrivalEvent_);
                if (!HasOverlappedIoCompleted(slot.Record())) {
                    WaitForSingleObject(arrivalEvent_, INFINITE);
                }
            }
        }
        try {
            engine.Attach(slot.instance);
        } catch (const system::EskSysError&) {
            CloseSlot(slot);
            continue;
        }
        if (!slot.pending) {
            continue;
        }
        DWORD ignored = 0;
        const DWORD error = GetOverlappedResult(slot.instance, slot.Record(), &ignored, FALSE)
                                ? ERROR_SUCCESS
                                : GetLastError();
        slot.pending = false;
        if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            if (slot.arrival == 0) {
                slot.arrival = ++arrivals_;
            }
        } else if (error == ERROR_OPERATION_ABORTED) {
            try {
                Connect(slot);
            } catch (const system::EskSysError&) {
                // Connect closed the instance; Fill makes another.
            }
        } else {
            CloseSlot(slot);
        }
    }
    // A blocking Accept whose signal a reset above cleared looks again.
    SetEvent(arrivalEvent_);
}

void WinPipeServer::Slot::Completed(DWORD error, DWORD) noexcept {
    server->ConnectCompleted(*this, error);
}

void WinPipeServer::ConnectCompleted(Slot& slot, DWORD error) {
    WinPipeAcceptor* ready = nullptr;
    WinPipeAcceptor* failed = nullptr;
    DWORD failure = error;
    {
        thread::EskSynchronized state(&state_);
        slot.pending = false;
        if (IsOpen()) {
            if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
                slot.arrival = ++arrivals_;
            } else if (error == ERROR_OPERATION_ABORTED) {
                // Not a Close, which signals first: the instance listens on.
                try {
                    Connect(slot);
                } catch (const system::EskSysError& connectFailure) {
                    failure = static_cast<DWORD>(connectFailure.Code());
                }
            } else {
                CloseSlot(slot);
            }
            if (slot.instance == INVALID_HANDLE_VALUE) {
                try {
                    Fill();
                } catch (const system::EskSysError& fillFailure) {
                    // No instance left: the waiting acceptors would wait for ever.
                    failure = static_cast<DWORD>(fillFailure.Code());
                    failed = TakeWaiting();
                } catch (...) {
                    failed = TakeWaiting();
                    failure = ERROR_NOT_ENOUGH_MEMORY;
                }
            }
            ready = HandOverToWaiting();
        }
        // After the slot's last touch of the server: the one who closes waits for it.
        SetEvent(arrivalEvent_);
    }
    Deliver(ready, false);
    Fail(failed, failure);
}

WinPipeAcceptor* WinPipeServer::HandOverToWaiting() {
    WinPipeAcceptor* ready = nullptr;
    WinPipeAcceptor** last = &ready;
    while (waitingHead_ != nullptr) {
        Slot* slot = FirstArrived();
        if (slot == nullptr) {
            break;
        }
        WinNamedPipe* connection = nullptr;
        try {
            connection = HandOver(*slot);
        } catch (...) {
            // The client stays in its slot for the next accept.
            break;
        }
        WinPipeAcceptor* acceptor = waitingHead_;
        waitingHead_ = acceptor->next_;
        if (waitingHead_ == nullptr) {
            waitingTail_ = nullptr;
        }
        acceptor->next_ = nullptr;
        acceptor->connection_ = connection;
        *last = acceptor;
        last = &acceptor->next_;
    }
    return ready;
}

WinNamedPipe* WinPipeServer::HandOver(Slot& slot) {
    // A service thread has no pool of its own until this one.
    base::AutoReleaseScope pool(base::AutoReleasePool::Push());
    WinNamedPipe* connection = Retain(new WinNamedPipe(name_, slot.instance, tied_));
    pool.Pop();
    slot.instance = INVALID_HANDLE_VALUE;
    slot.arrival = 0;
    try {
        Fill();
    } catch (const system::EskSysError&) {
        // As in AcceptWithin: the next accept makes the instance again.
    }
    return connection;
}

WinPipeAcceptor* WinPipeServer::TakeWaiting() {
    thread::EskSynchronized state(&state_);
    WinPipeAcceptor* waiting = waitingHead_;
    waitingHead_ = nullptr;
    waitingTail_ = nullptr;
    return waiting;
}

void WinPipeServer::Deliver(WinPipeAcceptor* acceptors, bool post) {
    while (acceptors != nullptr) {
        // Read first: the acceptor may start again from its outcome.
        WinPipeAcceptor* next = acceptors->next_;
        acceptors->next_ = nullptr;
        if (post) {
            WinCompletionEngine::Process().Post(*acceptors, ERROR_SUCCESS);
        } else {
            acceptors->Completed(ERROR_SUCCESS, 0);
        }
        acceptors = next;
    }
}

void WinPipeServer::Fail(WinPipeAcceptor* acceptors, DWORD error) {
    while (acceptors != nullptr) {
        WinPipeAcceptor* next = acceptors->next_;
        acceptors->next_ = nullptr;
        // A list exists only once the server is tied, so the engine runs.
        WinCompletionEngine::Process().Post(*acceptors, error);
        acceptors = next;
    }
}

void WinPipeServer::AcceptAsync(WinPipeAcceptor& acceptor) {
    WinPipeAcceptor* ready = nullptr;
    {
        thread::EskSynchronized state(&state_);
        if (!IsOpen()) {
            base::RaiseIllegalState(kClosed);
        }
        if (!tied_) {
            Tie();
        }
        Fill();
        acceptor.next_ = nullptr;
        acceptor.connection_ = nullptr;
        if (waitingTail_ != nullptr) {
            waitingTail_->next_ = &acceptor;
        } else {
            waitingHead_ = &acceptor;
        }
        waitingTail_ = &acceptor;
        ready = HandOverToWaiting();
    }
    Deliver(ready, true);
}

bool WinPipeServer::CancelAccept(WinPipeAcceptor& acceptor) {
    {
        thread::EskSynchronized state(&state_);
        WinPipeAcceptor* previous = nullptr;
        WinPipeAcceptor* current = waitingHead_;
        while (current != nullptr && current != &acceptor) {
            previous = current;
            current = current->next_;
        }
        if (current == nullptr) {
            return false;
        }
        (previous != nullptr ? previous->next_ : waitingHead_) = acceptor.next_;
        if (waitingTail_ == &acceptor) {
            waitingTail_ = previous;
        }
        acceptor.next_ = nullptr;
    }
    Fail(&acceptor, ERROR_OPERATION_ABORTED);
    return true;
}

IEskChannel* WinPipeServer::Accept() { return AcceptWithin(INFINITE); }

IEskChannel* WinPipeServer::AcceptWithin(DWORD milliseconds) {
    thread::EskSynchronized monitor(this);
    if (!IsOpen()) {
        base::RaiseIllegalState(kClosed);
    }
    const auto start = std::chrono::steady_clock::now();
    {
        // Tops the backlog up after hand-overs whose next instance could not be made; raises
        // why not when no instance is left, while the server stays open for the next try.
        thread::EskSynchronized state(&state_);
        Fill();
    }
    for (;;) {
        {
            thread::EskSynchronized state(&state_);
            if (IEskChannel* connection = TakeArrived()) {
                return connection;
            }
        }
        DWORD left = INFINITE;
        if (milliseconds != INFINITE) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            left = spent >= milliseconds ? 0 : milliseconds - static_cast<DWORD>(spent);
        }
        const HANDLE handles[2] = {closeEvent_, arrivalEvent_};
        DWORD woken = 0;
        {
            PipeWaitScope waiting;
            woken = system::SysWaitForMultipleObjects(2, handles, FALSE, left);
        }
        if (woken == WAIT_OBJECT_0) {
            base::RaiseIllegalState(kClosed);
        }
        if (woken == WAIT_TIMEOUT) {
            RaiseTimeOut("Accept timed out");
        }
    }
}

IEskChannel* WinPipeServer::TakeArrived() {
    for (;;) {
        Slot* slot = FirstArrived();
        if (slot == nullptr) {
            // Reset before the second look: a client who comes after it sets the event again.
            ResetEvent(arrivalEvent_);
            slot = FirstArrived();
        }
        if (slot == nullptr) {
            return nullptr;
        }
        if (slot->pending) {
            DWORD ignored = 0;
            const DWORD error = GetOverlappedResult(slot->instance, slot->Record(), &ignored, FALSE)
                                    ? ERROR_SUCCESS
                                    : GetLastError();
            slot->pending = false;
            if (error == ERROR_OPERATION_ABORTED && IsOpen()) {
                // The thread that started the connect has ended, and the system cancelled its
                // pending I/O with it; only Close cancels otherwise, and it signals first. The
                // instance still listens, so the connect starts again from this thread.
                Connect(*slot);
                continue;
            }
            if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
                CloseSlot(*slot);
                if (error == ERROR_OPERATION_ABORTED) {
                    base::RaiseIllegalState(kClosed);
                }
                system::RaiseSysError("ConnectNamedPipe", error);
            }
        }
        // If the connection cannot be made, the slot keeps its client and the next Accept
        // hands it over first.
        WinNamedPipe* connection = new WinNamedPipe(name_, slot->instance, tied_);
        slot->instance = INVALID_HANDLE_VALUE;
        slot->arrival = 0;
        // The next instance is made before the next client comes; should that fail, the
        // others serve on and the next Accept tries again.
        try {
            Fill();
        } catch (const system::EskSysError&) {
            // The connection is the caller's already and is handed over. The failure is not
            // lost: the next Accept makes the instance again and raises it if it persists.
        }
        return connection;
    }
}

bool WinPipeServer::IsOpen() const {
    return system::SysWaitForSingleObject(closeEvent_, 0) != WAIT_OBJECT_0;
}

void WinPipeServer::Close() {
    // Signalled before the monitor is taken, so that an Accept blocked in its wait (which holds
    // the monitor) wakes up, raises and lets the monitor go.
    system::SysSetEvent(closeEvent_);
    Fail(TakeWaiting(), ERROR_OPERATION_ABORTED);
    thread::EskSynchronized monitor(this);
    CloseAll();
}

data::IEskString* WinPipeServer::GetName() const { return name_; }

}  // namespace eskfoundation::io
