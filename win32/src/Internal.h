// What the stand-in's sources share: the last-error helpers and the one translation of errno
// values into Win32 error codes.
#pragma once

#include <windows.h>

namespace standin {

// The calling thread's last error, the one place GetLastError, SetLastError and Fail read and
// write it; it lives in the thread's state beside its TLS slot values (Threads.cpp).
DWORD& LastError() noexcept;

// Sets the calling thread's last error and returns FALSE, for the common failure return.
BOOL Fail(DWORD code);

// Where an errno value was met: a write that finds its peer gone reports ERROR_NO_DATA, any
// other call ERROR_BROKEN_PIPE.
enum class ErrnoContext { kGeneral, kWrite };

// The Win32 code that stands for a POSIX errno value; every errno the stand-in meets is
// translated here and nowhere else.
DWORD ErrorFromErrno(int error, ErrnoContext context = ErrnoContext::kGeneral);

// Keeps `detail` (cut to fit) for the failure with `code` that the calling thread is about to
// report: when Fail(code) follows, FormatMessageW adds the detail to the code's text for as long as
// that failure is the thread's last error, so that a message can name a path and its owner.
void SetErrorDetail(DWORD code, const char* detail);

// Fail(ErrorFromErrno(error)).
BOOL FailErrno(int error, ErrnoContext context = ErrnoContext::kGeneral);

class Object;

// Synchronous transfers on a standard handle or file; with a record, the record and its event
// report the completed transfer as well.
BOOL ReadStdFile(Object* file, LPVOID buffer, DWORD count, LPDWORD transferred,
                 LPOVERLAPPED overlapped);
BOOL WriteStdFile(Object* file, LPCVOID buffer, DWORD count, LPDWORD transferred,
                  LPOVERLAPPED overlapped);

}  // namespace standin
