// Calls whose implementation is still to come: each fails with ERROR_NOT_SUPPORTED.
#include "Internal.h"

extern "C" {

// The BOOL calls pass on the result of Fail, which also leaves the error code for the caller;
// calls of other types use Fail only for that code and then return their own failure value.
BOOL WINAPI CloseHandle(HANDLE) { return standin::Fail(ERROR_NOT_SUPPORTED); }
// Failure is null here, not INVALID_HANDLE_VALUE as for the pipe and file calls below; callers
// test for exactly that value.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
}
BOOL WINAPI SetEvent(HANDLE) { return standin::Fail(ERROR_NOT_SUPPORTED); }
BOOL WINAPI ResetEvent(HANDLE) { return standin::Fail(ERROR_NOT_SUPPORTED); }
DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    // A zero would read as WAIT_OBJECT_0, a successful wait.
    return WAIT_FAILED;
}
DWORD WINAPI WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
}
HANDLE WINAPI CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                               LPSECURITY_ATTRIBUTES) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}
HANDLE WINAPI CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI ConnectNamedPipe(HANDLE, LPOVERLAPPED) { return standin::Fail(ERROR_NOT_SUPPORTED); }
// No operation is left pending: the error is not ERROR_IO_PENDING, and the byte count and
// OVERLAPPED record stay untouched.
BOOL WINAPI ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return standin::Fail(ERROR_NOT_SUPPORTED);
}
BOOL WINAPI WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return standin::Fail(ERROR_NOT_SUPPORTED);
}
BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) {
    return standin::Fail(ERROR_NOT_SUPPORTED);
}
BOOL WINAPI GetNamedPipeInfo(HANDLE, LPDWORD, LPDWORD, LPDWORD, LPDWORD) {
    return standin::Fail(ERROR_NOT_SUPPORTED);
}
BOOL WINAPI SetNamedPipeHandleState(HANDLE, LPDWORD, LPDWORD, LPDWORD) {
    return standin::Fail(ERROR_NOT_SUPPORTED);
}
HANDLE WINAPI GetStdHandle(DWORD) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    // Null would mean that the process has no such standard handle, not an error.
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI SetStdHandle(DWORD, HANDLE) { return standin::Fail(ERROR_NOT_SUPPORTED); }
DWORD WINAPI SetFilePointer(HANDLE, LONG, PLONG, DWORD) {
    standin::Fail(ERROR_NOT_SUPPORTED);
    return INVALID_SET_FILE_POINTER;
}

}  // extern "C"
