// Last errors per thread (kept in the thread's state beside its TLS slots), the errno
// translation and the stand-in's own message texts.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "Internal.h"

namespace standin {

namespace {

// The text is plain ASCII: FormatMessageW turns each byte into one WCHAR, so a character of
// several UTF-8 bytes would come out as several wrong ones.
struct MessageText {
    DWORD code;
    const char* text;
};

// Texts of our own for every code the stand-in reports.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_FILE_NOT_FOUND, "The file or pipe does not exist."},
    {ERROR_PATH_NOT_FOUND, "The path does not name a file or pipe."},
    {ERROR_TOO_MANY_OPEN_FILES, "The process has too many open handles."},
    {ERROR_ACCESS_DENIED, "Access is not allowed."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation."},
    {ERROR_OUTOFMEMORY, "The system is out of memory."},
    {ERROR_WRITE_PROTECT, "The file system is read-only."},
    {ERROR_GEN_FAILURE, "A device attached to the system does not work."},
    {ERROR_NOT_SUPPORTED, "This operation is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file exists already."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "The other end of the pipe has been closed."},
    {ERROR_DISK_FULL, "There is no space left on the device."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data."},
    {ERROR_INVALID_NAME, "The name is not valid."},
    {ERROR_MOD_NOT_FOUND, "No module or symbol was found for the address."},
    {ERROR_NEGATIVE_SEEK, "The position would lie before the start of the file."},
    {ERROR_SEEK_ON_DEVICE, "The position of this device cannot be moved."},
    {ERROR_FILENAME_EXCED_RANGE, "The path is too long."},
    {ERROR_ALREADY_EXISTS, "The object exists already."},
    {ERROR_PIPE_BUSY, "Every instance of the pipe is busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is at the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available than the buffer holds."},
    {ERROR_MR_MID_NOT_FOUND, "There is no text for this message number."},
    {ERROR_PIPE_CONNECTED, "A process is already connected to the pipe."},
    {ERROR_PIPE_LISTENING, "The pipe is waiting for a process to connect."},
    {ERROR_OPERATION_ABORTED, "The operation was aborted."},
    {ERROR_IO_INCOMPLETE, "The overlapped operation has not completed yet."},
    {ERROR_IO_PENDING, "The overlapped operation is in progress."},
    {ERROR_NOT_FOUND, "Element not found."},
    {WSAETIMEDOUT, "The operation timed out."},
};

// Details of recent failures, few and rare (a refused pipe directory), kept in a small ring so
// that a thread keeps only a serial number in its own storage: the texts are long, and the
// thread-local storage must stay small.
constexpr size_t kDetailSlots = 8;
constexpr size_t kDetailLength = 480;

struct DetailSlot {
    uint32_t serial;
    char text[kDetailLength];
};

std::mutex detailLock;
DetailSlot detailSlots[kDetailSlots];
// Serials start at 1 and wrap, skipping 0, which stands for none; a slot reused since is told by
// its serial.
uint32_t nextDetailSerial = 1;
// Set once any detail was kept, so that until then a failure costs no look at the thread's
// detail state.
std::atomic<bool> anyDetail{false};

// Sixteen bytes per thread: the stand-in's thread-local storage must stay small.
struct ThreadDetail {
    uint32_t pending;
    DWORD pendingCode;
    uint32_t active;
    DWORD activeCode;
};

constinit thread_local ThreadDetail threadDetail{};

// The detail of the thread's last failure with `code`, if it is still kept.
bool ActiveDetail(DWORD code, char (&text)[kDetailLength]) {
    if (!anyDetail.load(std::memory_order_relaxed)) {
        return false;
    }
    const ThreadDetail& detail = threadDetail;
    if (detail.active == 0 || detail.activeCode != code || LastError() != code) {
        return false;
    }
    std::lock_guard<std::mutex> guard(detailLock);
    const DetailSlot& slot = detailSlots[detail.active % kDetailSlots];
    if (slot.serial != detail.active) {
        return false;
    }
    memcpy(text, slot.text, sizeof text);
    return true;
}

// A new last error: it carries the pending detail when that was kept for the same code.
void TakeDetail(DWORD code) {
    if (!anyDetail.load(std::memory_order_relaxed)) {
        return;
    }
    ThreadDetail& detail = threadDetail;
    detail.active = detail.pendingCode == code ? detail.pending : 0;
    detail.activeCode = code;
    detail.pending = 0;
}

}  // namespace

void SetErrorDetail(DWORD code, const char* text) {
    uint32_t serial = 0;
    {
        std::lock_guard<std::mutex> guard(detailLock);
        serial = nextDetailSerial++;
        if (nextDetailSerial == 0) nextDetailSerial = 1;
        DetailSlot& slot = detailSlots[serial % kDetailSlots];
        slot.serial = serial;
        strncpy(slot.text, text, sizeof slot.text - 1);
        slot.text[sizeof slot.text - 1] = '\0';
    }
    anyDetail.store(true, std::memory_order_relaxed);
    threadDetail.pending = serial;
    threadDetail.pendingCode = code;
}

BOOL Fail(DWORD code) {
    LastError() = code;
    TakeDetail(code);
    return FALSE;
}

DWORD ErrorFromErrno(int error, ErrnoContext context) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
        case ENOBUFS:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
        case EFAULT:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EPIPE:
        case ECONNRESET:
            return context == ErrnoContext::kWrite ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ESPIPE:
            return ERROR_SEEK_ON_DEVICE;
        case ENOTCONN:
            return ERROR_PIPE_NOT_CONNECTED;
        case ECONNREFUSED:
            return ERROR_FILE_NOT_FOUND;
        case EAGAIN:
            return ERROR_PIPE_BUSY;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case EOPNOTSUPP:
        case ENOSYS:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

BOOL FailErrno(int error, ErrnoContext context) { return Fail(ErrorFromErrno(error, context)); }

}  // namespace standin

extern "C" {

DWORD WINAPI GetLastError(void) { return standin::LastError(); }

VOID WINAPI SetLastError(DWORD code) {
    standin::LastError() = code;
    standin::TakeDetail(0);
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD code, DWORD, LPWSTR buffer, DWORD size,
                            va_list*) {
    if ((flags & ~FORMAT_MESSAGE_IGNORE_INSERTS) != FORMAT_MESSAGE_FROM_SYSTEM ||
        buffer == nullptr) {
        standin::Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const standin::MessageText& message : standin::kMessages) {
        if (message.code != code) {
            continue;
        }
        size_t length = strlen(message.text);
        // The text, CR LF and the terminating NUL.
        if (length + 3 > size) {
            standin::Fail(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (size_t i = 0; i < length; ++i) {
            buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(message.text[i]));
        }
        // What the thread's failure with this code said about itself, as far as it fits.
        char detail[standin::kDetailLength];
        if (standin::ActiveDetail(code, detail) && detail[0] != '\0' && length + 4 < size) {
            buffer[length++] = u' ';
            for (size_t i = 0; detail[i] != '\0' && length + 3 < size; ++i) {
                buffer[length++] = static_cast<WCHAR>(static_cast<unsigned char>(detail[i]));
            }
        }
        buffer[length] = u'\r';
        buffer[length + 1] = u'\n';
        buffer[length + 2] = u'\0';
        return static_cast<DWORD>(length + 2);
    }
    standin::Fail(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

}  // extern "C"
