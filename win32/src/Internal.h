// What the stand-in's sources share: the last-error helpers and the one translation of errno
// values into Win32 error codes.
#pragma once

#include <windows.h>

namespace standin {

// Sets the calling thread's last error and returns FALSE, for the common failure return.
BOOL Fail(DWORD code);

// The Win32 code that stands for a POSIX errno value; every errno the stand-in meets is
// translated here and nowhere else.
DWORD ErrorFromErrno(int error);

// Fail(ErrorFromErrno(error)).
BOOL FailErrno(int error);

}  // namespace standin
