#include "eskfoundation/io/WinPipeServer.h"

#include <cstring>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/PipeWaitObserver.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/Monitor.h"

namespace eskfoundation::io {

namespace {

constexpr DWORD kOpenMode = FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX;
constexpr DWORD kUnlimitedInstances = 255;
constexpr DWORD kDefaultClientWait = 0xFFFFFFFF;

const char kClosed[] = "IEskPipeServer already closed";

}  // namespace

WinPipeServer::WinPipeServer(const data::IEskString* name, int32_t sendBufferSize,
                             int32_t recvBufferSize, int32_t pipeMode, bool firstInstance)
    : name_(name != nullptr ? name->Clone() : nullptr),
      sendBufferSize_(sendBufferSize),
      recvBufferSize_(recvBufferSize),
      pipeMode_(pipeMode),
      closeEvent_(INVALID_HANDLE_VALUE),
      connected_(false),
      instance_(INVALID_HANDLE_VALUE) {
    std::memset(&connectRecord_, 0, sizeof connectRecord_);
    try {
        if (name_ == nullptr) {
            base::RaiseNullPtr();
        }
        closeEvent_ = system::SysCreateEvent(TRUE, FALSE, nullptr, nullptr);
        StartInstance(firstInstance);
    } catch (...) {
        // A failed connect has already closed its instance.
        if (closeEvent_ != INVALID_HANDLE_VALUE) {
            CloseHandle(closeEvent_);
        }
        Release(name_);
        throw;
    }
    AutoRelease(this);
}

WinPipeServer::~WinPipeServer() {
    // As Close, but without raising: a destructor must not throw.
    SetEvent(closeEvent_);
    {
        thread::EskSynchronized monitor(this);
        CloseInstance();
    }
    CloseHandle(closeEvent_);
    closeEvent_ = INVALID_HANDLE_VALUE;
    Release(name_);
}

void WinPipeServer::StartInstance(bool first) {
    const DWORD openMode = first ? (kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE) : kOpenMode;
    instance_ = system::SysCreateNamedPipe(
        reinterpret_cast<const WCHAR*>(name_->Characters()), openMode,
        static_cast<DWORD>(pipeMode_), kUnlimitedInstances, static_cast<DWORD>(sendBufferSize_),
        static_cast<DWORD>(recvBufferSize_), kDefaultClientWait, nullptr);
    Connect();
}

void WinPipeServer::Connect() {
    std::memset(&connectRecord_, 0, sizeof connectRecord_);
    // An overlapped connect reports its outcome through the last error whatever it returns.
    const BOOL result = ConnectNamedPipe(instance_, &connectRecord_);
    const DWORD error = GetLastError();
    // A TRUE result means the client is there already, as with ERROR_PIPE_CONNECTED. A client
    // that came and already left (ERROR_NO_DATA) is handed over too, as a connection that has
    // ended: one client leaving early must not close the server for everyone else.
    if (result || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        connected_ = true;
        return;
    }
    if (error == ERROR_IO_PENDING) {
        connected_ = false;
        return;
    }
    // The code read right after the call is the one raised: closing runs calls of its own. The
    // instance goes, the server stays open, and the next Accept makes another.
    CloseInstance();
    system::RaiseSysError("ConnectNamedPipe", error);
}

void WinPipeServer::CloseInstance() {
    if (instance_ != INVALID_HANDLE_VALUE) {
        if (!connected_) {
            // Until the pending connect has ended, the system may write into connectRecord_,
            // which outlives the handle only as long as this object: it is cancelled and
            // waited out first. A connect that has completed or never started costs nothing.
            CancelIoEx(instance_, &connectRecord_);
            DWORD ignored = 0;
            GetOverlappedResult(instance_, &connectRecord_, &ignored, TRUE);
        }
        CloseHandle(instance_);
        instance_ = INVALID_HANDLE_VALUE;
    }
}

IEskChannel* WinPipeServer::Accept() {
    thread::EskSynchronized monitor(this);
    if (!IsOpen()) {
        base::RaiseIllegalState(kClosed);
    }
    if (instance_ == INVALID_HANDLE_VALUE) {
        // The instance after the last hand-over could not be made: try again, and raise why
        // not while the server stays open for the next try.
        StartInstance(false);
    }
    while (!connected_) {
        const HANDLE handles[2] = {closeEvent_, instance_};
        DWORD woken = 0;
        {
            PipeWaitScope waiting;
            woken = system::SysWaitForMultipleObjects(2, handles, FALSE, INFINITE);
        }
        if (woken == WAIT_OBJECT_0) {
            base::RaiseIllegalState(kClosed);
        }
        DWORD ignored = 0;
        const DWORD error = GetOverlappedResult(instance_, &connectRecord_, &ignored, FALSE)
                                ? ERROR_SUCCESS
                                : GetLastError();
        if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            connected_ = true;
        } else if (error == ERROR_OPERATION_ABORTED && IsOpen()) {
            // The thread that started the connect has ended, and the system cancelled its
            // pending I/O with it; only Close cancels otherwise, and it signals first. The
            // instance still listens, so the connect starts again from this thread.
            Connect();
        } else {
            CloseInstance();
            if (error == ERROR_OPERATION_ABORTED) {
                base::RaiseIllegalState(kClosed);
            }
            system::RaiseSysError("ConnectNamedPipe", error);
        }
    }
    // If the connection cannot be made, the server keeps its connected instance and the next
    // Accept hands it over.
    WinNamedPipe* connection = new WinNamedPipe(name_, instance_);
    instance_ = INVALID_HANDLE_VALUE;
    connected_ = false;
    try {
        StartInstance(false);
    } catch (const system::EskSysError&) {
        // The connection is the caller's already and is handed over. The failure is not lost:
        // the next Accept makes the instance again and raises it if it persists.
    }
    return connection;
}

bool WinPipeServer::IsOpen() const {
    return system::SysWaitForSingleObject(closeEvent_, 0) != WAIT_OBJECT_0;
}

void WinPipeServer::Close() {
    // Signalled before the monitor is taken, so that an Accept blocked in its wait (which holds
    // the monitor) wakes up, raises and lets the monitor go.
    system::SysSetEvent(closeEvent_);
    thread::EskSynchronized monitor(this);
    CloseInstance();
}

data::IEskString* WinPipeServer::GetName() const { return name_; }

}  // namespace eskfoundation::io
