// The project's own stand-in for the parts of the Win32 API (kernel32 and the C runtime) that
// the library uses, so that the portable code builds and runs unchanged on POSIX. Types,
// constants and functions carry their Win32 names and value semantics; win32/README.md says how
// the calls are carried out underneath.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Basic types --------------------------------------------------------------------------

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef int BOOL;
typedef unsigned char BYTE;
typedef char CHAR;
typedef unsigned short WORD;
typedef unsigned short USHORT;
typedef unsigned int DWORD;
typedef unsigned int ULONG;
typedef unsigned int UINT;
typedef int LONG;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef DWORD64* PDWORD64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// A UTF-16 code unit, as on Windows; wchar_t is 32 bits wide on Linux and so does not serve.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;

#define WINAPI
#define NTAPI
#define APIENTRY

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// ---- Error codes --------------------------------------------------------------------------

#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BAD_NETPATH 53u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_SEEK_ON_DEVICE 132u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_PIPE_BUSY 231u
#define ERROR_NO_DATA 232u
#define ERROR_PIPE_NOT_CONNECTED 233u
#define ERROR_MORE_DATA 234u
#define ERROR_PIPE_CONNECTED 535u
#define ERROR_PIPE_LISTENING 536u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_FOUND 1168u
#define ERROR_ABANDONED_WAIT_0 735u
#define WSAETIMEDOUT 10060u

// ---- Waits --------------------------------------------------------------------------------

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

// ---- Files and pipes ----------------------------------------------------------------------

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_READ_DATA 0x00000001u
#define FILE_WRITE_DATA 0x00000002u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
#define READ_CONTROL 0x00020000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
// What a client lets the server of a pipe do with its identity (CreateFileW's flags). The
// stand-in's servers never act as their clients, so it accepts these and needs no more.
#define SECURITY_ANONYMOUS 0x00000000u
#define SECURITY_IDENTIFICATION 0x00010000u
#define SECURITY_IMPERSONATION 0x00020000u
#define SECURITY_DELEGATION 0x00030000u
#define SECURITY_SQOS_PRESENT 0x00100000u

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
#define PIPE_CLIENT_END 0x00000000u
#define PIPE_SERVER_END 0x00000001u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// ---- Messages -----------------------------------------------------------------------------

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))

// ---- Thread-local storage and threads -----------------------------------------------------

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// ---- Records ------------------------------------------------------------------------------

// The record of one overlapped operation, 32 bytes as on x86-64 Windows. While an operation is
// pending, Internal holds STATUS_PENDING; once it has completed, Internal holds the Win32 error
// code of its outcome (0 for success) and InternalHigh the count, so that GetOverlappedResult of
// a completed operation needs nothing but the record.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define STATUS_PENDING ((DWORD)0x00000103u)
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

// One packet taken from a completion port by GetQueuedCompletionStatusEx. Internal holds the
// operation's status as the record does; portable code asks GetOverlappedResult for it.
typedef struct _OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    LPOVERLAPPED lpOverlapped;
    ULONG_PTR Internal;
    DWORD dwNumberOfBytesTransferred;
} OVERLAPPED_ENTRY, *LPOVERLAPPED_ENTRY;

typedef ULONG_PTR* PULONG_PTR;
typedef unsigned char UCHAR;

#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Room for a recursive lock; the stand-in keeps a POSIX recursive mutex inside it.
typedef struct _CRITICAL_SECTION {
    void* Opaque[8];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

typedef VOID(NTAPI* PIMAGE_TLS_CALLBACK)(PVOID DllHandle, DWORD Reason, PVOID Reserved);

// ---- Errors -------------------------------------------------------------------------------

DWORD WINAPI GetLastError(void);
VOID WINAPI SetLastError(DWORD code);

// FORMAT_MESSAGE_FROM_SYSTEM only: copies the stand-in's own text for `code` (ending in CR LF,
// NUL-terminated) into `buffer` and returns its length in units without the NUL; 0 with
// ERROR_MR_MID_NOT_FOUND for a code without a text, ERROR_INSUFFICIENT_BUFFER when it does not
// fit, ERROR_INVALID_PARAMETER for other flags or a null buffer.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD code, DWORD languageId,
                            LPWSTR buffer, DWORD size, va_list* arguments);

// ---- Handles, events, waits ---------------------------------------------------------------

BOOL WINAPI CloseHandle(HANDLE handle);
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);

// ---- Named pipes and files ----------------------------------------------------------------

HANDLE WINAPI CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                               DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                               LPSECURITY_ATTRIBUTES attributes);
HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL WINAPI WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD transferred,
                     LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD transferred,
                      LPOVERLAPPED overlapped);
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                BOOL wait);
// GetOverlappedResult with a limit: a pending operation is waited for up to `milliseconds`
// (INFINITE: no limit), then FALSE with WAIT_TIMEOUT; with 0, FALSE with ERROR_IO_INCOMPLETE at
// once. The stand-in queues no APCs, so `alertable` changes nothing.
BOOL WINAPI GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                  DWORD milliseconds, BOOL alertable);
// Ends the pending overlapped operations of `file` (all of them when `overlapped` is null) with
// ERROR_OPERATION_ABORTED; ERROR_NOT_FOUND when there was none.
BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

// ---- I/O completion ports ---------------------------------------------------------------

// With `file` INVALID_HANDLE_VALUE and no `existingPort`: a new port. With a pipe handle: the
// handle tied to `existingPort` (a new port when null) for the rest of its life, its
// completions queued there with `key`; ERROR_INVALID_PARAMETER when it belongs to a port
// already. `threads` is accepted and changes nothing: the port has no threads of its own, and
// a thread that waits on it carries out the pending operations of its handles.
HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                                     DWORD threads);
// Takes one packet, waiting up to `milliseconds` (INFINITE: no limit). TRUE for a successful
// operation or a posted packet; FALSE with the operation's error and `*overlapped` set for a
// failed one; FALSE with `*overlapped` null and WAIT_TIMEOUT when none came in time, or
// ERROR_ABANDONED_WAIT_0 when the port's handle was closed during the wait.
BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD transferred, PULONG_PTR key,
                                      LPOVERLAPPED* overlapped, DWORD milliseconds);
// Takes up to `count` packets at once, in the order they were queued; `alertable` changes
// nothing, as the stand-in queues no APCs.
BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count,
                                        PULONG removed, DWORD milliseconds, BOOL alertable);
// Queues a packet of the caller's own with these three values.
BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD transferred, ULONG_PTR key,
                                       LPOVERLAPPED overlapped);
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS only: an operation on `file` that completes inside its
// call queues no packet. ERROR_INVALID_PARAMETER for other flags.
BOOL WINAPI SetFileCompletionNotificationModes(HANDLE file, UCHAR flags);
BOOL WINAPI GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize,
                             LPDWORD inBufferSize, LPDWORD maxInstances);
// The process at each end of a connected pipe, as recorded when it connected, asked on either
// end's handle: the client is the process that opened the pipe, the server the one that made
// the instance. ERROR_PIPE_NOT_CONNECTED (233) on a server end without a client.
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);
BOOL WINAPI SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                    LPDWORD collectDataTimeout);
// Counts what has arrived without taking it: `totalBytesAvail` the bytes reads could take now
// (on a message pipe the bytes of the messages, without their framing), `bytesLeftThisMessage`
// the rest of the message the next read takes (0 on a byte pipe); each pointer optional. The
// stand-in copies no bytes: a non-null `buffer` with a non-zero size fails with
// ERROR_INVALID_PARAMETER (choice). While a read is pending, it owns what arrives, and both
// counts are 0 (choice). A message pipe counts the messages its read-ahead holds, up to 64 KiB
// of them (choice). An end whose peer has gone and whose bytes are all read fails with
// ERROR_BROKEN_PIPE; a server end without its client with ERROR_PIPE_LISTENING.
BOOL WINAPI PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead,
                          LPDWORD totalBytesAvail, LPDWORD bytesLeftThisMessage);

HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI SetStdHandle(DWORD which, HANDLE handle);
DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);

// ---- Threads, thread-local storage, locks -------------------------------------------------

DWORD WINAPI TlsAlloc(void);
BOOL WINAPI TlsFree(DWORD index);
LPVOID WINAPI TlsGetValue(DWORD index);
BOOL WINAPI TlsSetValue(DWORD index, LPVOID value);

// Stand-in only: registers a callback that runs like an image's TLS callback on thread detach.
// It runs once on each thread that ends through returning from its start routine or
// pthread_exit while one of its TLS slots holds a non-null value, on that thread, with reason
// DLL_THREAD_DETACH; TlsGetValue still returns the thread's values while it runs. Callbacks run
// in the order of registration. The main thread's exit at process end is not reported.
void StandinRegisterTlsCallback(PIMAGE_TLS_CALLBACK callback);

BOOL WINAPI SwitchToThread(void);
VOID WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Diagnostics --------------------------------------------------------------------------

// Return addresses of the calling thread, innermost first: with skip 0, frames[0] lies in the
// function that called RtlCaptureStackBackTrace. No hash is computed (hash may be null).
WORD NTAPI RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, PVOID* frames,
                                    PDWORD hash);
// A pseudo-handle for the calling process, (HANDLE)-1 as on Windows; closing it does nothing.
HANDLE WINAPI GetCurrentProcess(void);

// Stand-in only: the name of the symbol that contains `address`, demangled where it is a C++
// name, NUL-terminated and cut to fit `nameSize` bytes, and the distance of `address` from the
// symbol's start in *displacement (when not null). Signature:
//   BOOL StandinSymbolize(void* address, char* name, size_t nameSize, DWORD64* displacement);
// FALSE with ERROR_MOD_NOT_FOUND when no exported symbol covers the address (static functions
// of an executable are found only when it was linked with -rdynamic).
BOOL StandinSymbolize(void* address, char* name, size_t nameSize, DWORD64* displacement);

// ---- C runtime ----------------------------------------------------------------------------

#define _TRUNCATE ((size_t)-1)

// As the Microsoft C runtime's: formats at most `count` characters (all that fit with
// _TRUNCATE) into `buffer` of `size` bytes, always NUL-terminated. Returns the number of
// characters written, or -1 when the output was cut (or the arguments are unusable). `%p` prints
// the pointer as 16 upper-case hexadecimal digits with leading zeros, `%#p` the same after 0X.
int vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list arguments);
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...);

#ifdef __cplusplus
}
#endif
