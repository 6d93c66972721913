// Standard handles: descriptors 0, 1 and 2 behind Win32 handles, with synchronous transfers.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "Handles.h"
#include "Internal.h"
#include "Waitable.h"

namespace standin {

namespace {

class StdFile : public Object {
public:
    explicit StdFile(int fd) : Object(Kind::kFile), fd_(fd) {}
    ~StdFile() override { close(fd_); }
    int Fd() const { return fd_; }

private:
    const int fd_;
};

std::mutex stdLock;
HANDLE stdHandles[3];
bool stdMade[3];

int StdIndex(DWORD which) {
    switch (which) {
        case STD_INPUT_HANDLE:
            return 0;
        case STD_OUTPUT_HANDLE:
            return 1;
        case STD_ERROR_HANDLE:
            return 2;
        default:
            return -1;
    }
}

// Reports a transfer that completed inside the call through the record, as an overlapped
// transfer that completes at once does.
void ReportInRecord(LPOVERLAPPED overlapped, DWORD error, DWORD count) {
    if (overlapped == nullptr) {
        return;
    }
    overlapped->InternalHigh = count;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    if (overlapped->hEvent != nullptr) {
        SetEvent(overlapped->hEvent);
    }
}

}  // namespace

BOOL ReadStdFile(Object* file, LPVOID buffer, DWORD count, LPDWORD transferred,
                 LPOVERLAPPED overlapped) {
    const int fd = static_cast<StdFile*>(file)->Fd();
    ssize_t got = 0;
    do {
        got = read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    const DWORD moved = got > 0 ? static_cast<DWORD>(got) : 0;
    if (transferred != nullptr) {
        *transferred = moved;
    }
    const DWORD error = got < 0 ? ErrorFromErrno(errno) : ERROR_SUCCESS;
    ReportInRecord(overlapped, error, moved);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WriteStdFile(Object* file, LPCVOID buffer, DWORD count, LPDWORD transferred,
                  LPOVERLAPPED overlapped) {
    const int fd = static_cast<StdFile*>(file)->Fd();
    const char* bytes = static_cast<const char*>(buffer);
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    // A reader that has gone shows as a failed write, as on Windows, and not as SIGPIPE: the
    // signal is blocked on this thread around the write and taken back when it was raised.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool brokenPipe = false;
    // A short write is continued until everything is written or the descriptor fails.
    while (written < count) {
        const ssize_t sent = write(fd, bytes + written, count - written);
        if (sent > 0) {
            written += static_cast<DWORD>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            brokenPipe = sent < 0 && errno == EPIPE;
            error = sent < 0 ? ErrorFromErrno(errno, ErrnoContext::kWrite) : ERROR_GEN_FAILURE;
            break;
        }
    }
    if (brokenPipe) {
        const timespec noWait{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (transferred != nullptr) {
        *transferred = written;
    }
    ReportInRecord(overlapped, error, written);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

}  // namespace standin

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD which) {
    const int index = standin::StdIndex(which);
    if (index < 0) {
        standin::Fail(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(standin::stdLock);
    if (!standin::stdMade[index]) {
        standin::stdMade[index] = true;
        // A descriptor that is not open means the process has no such handle: null. The handle
        // names the descriptor number itself, so that a redirection of the descriptor (freopen,
        // dup2) is seen through it, as the C runtime's redirections are on Windows.
        if (fcntl(index, F_GETFD) < 0) {
            standin::stdMade[index] = false;
        } else if (auto* file = new (std::nothrow) standin::StdFile(index)) {
            standin::stdHandles[index] = standin::InsertHandle(file);
        } else {
            // Tried again by the next call.
            standin::stdMade[index] = false;
            standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
    }
    return standin::stdHandles[index];
}

BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle) {
    const int index = standin::StdIndex(which);
    if (index < 0) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(standin::stdLock);
    standin::stdMade[index] = true;
    standin::stdHandles[index] = handle;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    standin::HandleRef ref(file);
    if (!ref || ref.Get()->GetKind() != standin::Object::Kind::kFile) {
        standin::Fail(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    int whence = SEEK_SET;
    switch (method) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            standin::Fail(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    int64_t offset = distance;
    if (distanceHigh != nullptr) {
        offset = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
            static_cast<uint32_t>(distance));
    }
    const int fd = static_cast<standin::StdFile*>(ref.Get())->Fd();
    const off_t position = lseek(fd, static_cast<off_t>(offset), whence);
    if (position < 0) {
        const int error = errno;
        standin::Fail(error == EINVAL ? ERROR_NEGATIVE_SEEK : standin::ErrorFromErrno(error));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

}  // extern "C"
