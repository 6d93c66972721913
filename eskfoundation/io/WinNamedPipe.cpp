#include "eskfoundation/io/WinNamedPipe.h"

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/system/Sys.h"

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

void CloseIfValid(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace

WinNamedPipe::WinNamedPipe(const data::IEskString* name, int32_t accessFlags)
    : name_(CloneName(name)),
      timeout_(0),
      readEvent_(INVALID_HANDLE_VALUE),
      writeEvent_(INVALID_HANDLE_VALUE),
      pipe_(INVALID_HANDLE_VALUE) {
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
            access |= GENERIC_WRITE;
        }
        // The name is the complete path: nothing is prefixed, and a busy pipe is not waited for.
        pipe_ = system::SysCreateFile(reinterpret_cast<const WCHAR*>(name_->Characters()), access,
                                      0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    } catch (...) {
        CloseEvents();
        Release(name_);
        throw;
    }
    AutoRelease(this);
}

WinNamedPipe::WinNamedPipe(const data::IEskString* name, HANDLE pipeHandle)
    : name_(CloneName(name)),
      timeout_(0),
      readEvent_(INVALID_HANDLE_VALUE),
      writeEvent_(INVALID_HANDLE_VALUE),
      pipe_(INVALID_HANDLE_VALUE) {
    try {
        CreateEvents();
    } catch (...) {
        Release(name_);
        throw;
    }
    pipe_ = pipeHandle;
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

void WinNamedPipe::WaitForCompletion(HANDLE event, OVERLAPPED* record) {
    if (system::SysWaitForSingleObject(
            event, WaitMilliseconds(timeout_.load(std::memory_order_relaxed))) == WAIT_TIMEOUT) {
        // Closing the handle ends the pending transfer. It is waited out before raising, since
        // until it has ended the system may still write into the record on this stack and into
        // the caller's buffer.
        Close();
        DWORD ignored = 0;
        GetOverlappedResult(pipe_.load(std::memory_order_relaxed), record, &ignored, TRUE);
        RaiseTimeOut("Pipe operation timed out");
    }
}

int32_t WinNamedPipe::Read(void* buffer, uint64_t count) {
    OVERLAPPED record{};
    record.hEvent = readEvent_;
    DWORD got = 0;
    if (ReadFile(pipe_.load(std::memory_order_relaxed), buffer, TransferCount(count), &got,
                 &record)) {
        return static_cast<int32_t>(got);
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        WaitForCompletion(readEvent_, &record);
        if (GetOverlappedResult(pipe_.load(std::memory_order_relaxed), &record, &got, TRUE)) {
            return static_cast<int32_t>(got);
        }
        error = GetLastError();
    }
    if (error == ERROR_BROKEN_PIPE) {
        return 0;
    }
    system::RaiseSysError("ReadFile", error);
}

int32_t WinNamedPipe::Write(const void* buffer, uint64_t count) {
    OVERLAPPED record{};
    record.hEvent = writeEvent_;
    DWORD put = 0;
    if (WriteFile(pipe_.load(std::memory_order_relaxed), buffer, TransferCount(count), &put,
                  &record)) {
        return static_cast<int32_t>(put);
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        WaitForCompletion(writeEvent_, &record);
        if (GetOverlappedResult(pipe_.load(std::memory_order_relaxed), &record, &put, TRUE)) {
            return static_cast<int32_t>(put);
        }
        error = GetLastError();
    }
    system::RaiseSysError("WriteFile", error);
}

void WinNamedPipe::Flush() {}

void WinNamedPipe::Close() {
    HANDLE pipe = pipe_.exchange(INVALID_HANDLE_VALUE);
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
}

void* WinNamedPipe::Handle() const { return pipe_.load(std::memory_order_relaxed); }

double WinNamedPipe::GetTimeout() const { return timeout_.load(std::memory_order_relaxed); }

void WinNamedPipe::SetTimeout(double seconds) {
    if (seconds < 0) {
        base::RaiseIllegalArgument("timeout < 0");
    }
    timeout_.store(seconds, std::memory_order_relaxed);
}

IEskChannel* WinNamedPipe::OutChannel() { return this; }

uint32_t WinNamedPipe::OutBufferSize() const {
    DWORD out = 0;
    system::SysGetNamedPipeInfo(pipe_.load(std::memory_order_relaxed), nullptr, &out, nullptr,
                                nullptr);
    return out;
}

IEskChannel* WinNamedPipe::InChannel() { return this; }

uint32_t WinNamedPipe::InBufferSize() const {
    DWORD in = 0;
    system::SysGetNamedPipeInfo(pipe_.load(std::memory_order_relaxed), nullptr, nullptr, &in,
                                nullptr);
    return in;
}

data::IEskString* WinNamedPipe::GetName() const { return name_; }

}  // namespace eskfoundation::io
