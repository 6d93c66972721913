// Thin wrappers of the Win32 calls the library makes: each passes its arguments through, tests
// the call's own failure value and raises the system error for the thread's last error code.
// After a wrapper returns, the call succeeded.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::system {

// Raises the exception class that `code` selects, with the message
// "<callName>() failed <<code>: <system text>>".
[[noreturn]] void RaiseSysError(const char* callName, uint32_t code);

// Raises the exception class that `code` selects, with `format` filled with the arguments by the
// library's formatter, followed by " <<code>: <system text>>".
[[noreturn]] void RaiseSysErrorFormat(uint32_t code, const char* format, ...);
[[noreturn]] void RaiseSysErrorFormatV(uint32_t code, const char* format, va_list args);

// Throws the class for `code` (file not found, access denied, file exists, disk full, time-out,
// else EskSysError) with `message`, which the exception retains; the caller keeps its reference.
[[noreturn]] void ThrowSysError(const data::IEskString* message, uint32_t code);

// Units of the buffer that receives the system text of an error code.
inline constexpr DWORD kSysTextCapacity = 512;

// Fills `buffer` with the NUL-terminated system text for `code`, without trailing CR and LF, or
// with "N/A" when the system has no text for it (or the text does not fit).
void SysErrorText(uint32_t code, WCHAR (&buffer)[kSysTextCapacity]);

// Replaces trailing CR and LF units of the first `count` units by 0 and returns the count left.
DWORD StripTrailingLineBreaks(WCHAR* text, DWORD count);

void SysCloseHandle(HANDLE handle);
HANDLE SysCreateFile(const WCHAR* name, DWORD access, DWORD shareMode,
                     SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                     DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE SysCreateNamedPipe(const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                          DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                          SECURITY_ATTRIBUTES* securityAttributes);
// The four out pointers are optional.
void SysGetNamedPipeInfo(HANDLE pipe, DWORD* flags, DWORD* outBufferSize, DWORD* inBufferSize,
                         DWORD* maxInstances);
// The three pointers are optional.
void SysSetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                                DWORD* collectDataTimeout);
// Every FALSE is a failure, ERROR_IO_PENDING included: callers pass a null `overlapped`.
DWORD SysReadFile(HANDLE file, void* buffer, DWORD count, OVERLAPPED* overlapped);
DWORD SysWriteFile(HANDLE file, const void* buffer, DWORD count, OVERLAPPED* overlapped);
// Only WAIT_FAILED raises; WAIT_TIMEOUT and WAIT_ABANDONED are returned.
DWORD SysWaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD SysWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds);
// Note the order: CreateEventW takes the security attributes first.
HANDLE SysCreateEvent(BOOL manualReset, BOOL initialState, SECURITY_ATTRIBUTES* securityAttributes,
                      const WCHAR* name);
void SysSetEvent(HANDLE event);
// A null handle (no such standard handle) is returned without raising.
HANDLE SysGetStdHandle(DWORD which);
DWORD SysTlsAlloc();
// What SysTlsGetValue gives for a null from TlsGetValue: the stored null when the last error is
// 0, which TlsGetValue leaves on success; otherwise the call failed and EskSysError is raised.
void* SysTlsNullValue();
// A null value with a last error of 0 is a stored null and is returned without raising. Inline,
// since every native call reads its thread's record through it: only a null result costs more
// than the platform call.
inline void* SysTlsGetValue(DWORD index) {
    if (void* value = TlsGetValue(index)) {
        return value;
    }
    return SysTlsNullValue();
}
void SysTlsSetValue(DWORD index, void* value);

}  // namespace eskfoundation::system
