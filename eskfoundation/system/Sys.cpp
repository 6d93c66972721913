/*
 * Turns failed Win32 calls into typed exceptions. A wrapper compares the result with the failure
 * value of its own call and reads GetLastError at once, since a later system call could overwrite
 * the code. The code then travels by value through a Raise function, which joins the caller's text
 * with the system's text, to ThrowSysError, where the code alone selects the exception class. The
 * wrappers share no state beyond the thread's last error.
 */
#include "eskfoundation/system/Sys.h"

#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/io/EskDiskFull.h"
#include "eskfoundation/io/EskFileExists.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/util/Format.h"

namespace eskfoundation::system {

namespace {

const char kDomain[] = "Win32";

constexpr DWORD kFormatFromSystem = 0x1000;
constexpr DWORD kNeutralDefaultLanguage = 0x400;
// Winsock's WSAETIMEDOUT; Winsock codes do not overlap the Win32 ones tested below, so one switch
// can serve both.
constexpr DWORD kWsaTimedOut = 10060;

// WCHAR is a 16-bit unit on Windows, so the cast changes only the type that the formatter's %S
// receives.
const uint16_t* Units(const WCHAR* text) { return reinterpret_cast<const uint16_t*>(text); }

}  // namespace

// Works backwards from the end, so breaks inside the text stay: "Denied" plus CR LF with count 8
// returns 6, and a text of breaks alone returns 0.
DWORD StripTrailingLineBreaks(WCHAR* text, DWORD count) {
    while (count > 0 && (text[count - 1] == 13 || text[count - 1] == 10)) {
        text[--count] = 0;
    }
    return count;
}

void SysErrorText(uint32_t code, WCHAR (&buffer)[kSysTextCapacity]) {
    DWORD count = FormatMessageW(kFormatFromSystem, nullptr, code, kNeutralDefaultLanguage, buffer,
                                 kSysTextCapacity, nullptr);
    if (count == 0) {
        const char* none = "N/A";
        // The bound includes index 3, the literal's terminating NUL, so the buffer ends properly
        // without a separate store.
        for (DWORD i = 0; i <= 3; ++i) {
            buffer[i] = static_cast<WCHAR>(none[i]);
        }
        return;
    }
    StripTrailingLineBreaks(buffer, count);
}

void ThrowSysError(const data::IEskString* message, uint32_t code) {
    // Codes above 0x7FFFFFFF turn negative here, 0x80070005 into -2147024891; the switch below
    // still compares the unsigned value.
    const int32_t signedCode = static_cast<int32_t>(code);
    switch (code) {
        case 2:    // ERROR_FILE_NOT_FOUND
        case 3:    // ERROR_PATH_NOT_FOUND
        case 15:   // ERROR_INVALID_DRIVE
        case 18:   // ERROR_NO_MORE_FILES
        case 53:   // ERROR_BAD_NETPATH
        case 67:   // ERROR_BAD_NET_NAME
        case 161:  // ERROR_BAD_PATHNAME
        case 206:  // ERROR_FILENAME_EXCED_RANGE
            throw io::EskFileNotFound(message, kDomain, signedCode);
        case 5:  // ERROR_ACCESS_DENIED
            throw EskAccessDenied(message, kDomain, signedCode);
        case 80:   // ERROR_FILE_EXISTS
        case 183:  // ERROR_ALREADY_EXISTS
            throw io::EskFileExists(message, kDomain, signedCode);
        case 112:  // ERROR_DISK_FULL
            throw io::EskDiskFull(message, kDomain, signedCode);
        // The one class here built from the message alone, so the numeric code survives only in
        // the text.
        case kWsaTimedOut:
            throw io::EskTimeOut(message);
        default:
            throw EskSysError(message, kDomain, signedCode);
    }
}

void RaiseSysError(const char* callName, uint32_t code) {
    WCHAR text[kSysTextCapacity];
    SysErrorText(code, text);
    // For "CloseHandle" and code 5 the text starts "CloseHandle() failed <5: " and EskAccessDenied
    // is thrown. The local Ref drops its reference during unwinding, after the exception has taken
    // its own.
    Ref<data::UTF16String> message = util::FormatString("%s() failed <%d: %S>", callName,
                                                        static_cast<int32_t>(code), Units(text));
    ThrowSysError(message.Get(), code);
}

void RaiseSysErrorFormat(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The call below leaves only by throwing, so the handler is the one place where va_end can
    // run.
    try {
        RaiseSysErrorFormatV(code, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
}

void RaiseSysErrorFormatV(uint32_t code, const char* format, va_list args) {
    impl::UTF16BuilderT<255> builder;
    util::AppendFormatV(&builder, format, args);
    WCHAR text[kSysTextCapacity];
    SysErrorText(code, text);
    // Appended to the same builder, so the caller's text comes first and needs no room for the
    // code.
    util::AppendFormat(&builder, " <%d: %S>", static_cast<int32_t>(code), Units(text));
    Ref<data::UTF16String> message = builder.ToString();
    ThrowSysError(message.Get(), code);
}

void SysCloseHandle(HANDLE handle) {
    if (!CloseHandle(handle)) {
        RaiseSysError("CloseHandle", GetLastError());
    }
}

HANDLE SysCreateFile(const WCHAR* name, DWORD access, DWORD shareMode,
                     SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                     DWORD flagsAndAttributes, HANDLE templateFile) {
    HANDLE file = CreateFileW(name, access, shareMode, securityAttributes, creationDisposition,
                              flagsAndAttributes, templateFile);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; a null test would let a
    // failed open through.
    if (file == INVALID_HANDLE_VALUE) {
        RaiseSysErrorFormat(GetLastError(), "CreateFile('%S') failed", Units(name));
    }
    return file;
}

HANDLE SysCreateNamedPipe(const WCHAR* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                          DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                          SECURITY_ATTRIBUTES* securityAttributes) {
    HANDLE pipe = CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize,
                                   inBufferSize, defaultTimeOut, securityAttributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        RaiseSysErrorFormat(GetLastError(), "CreateNamedPipeW('%S') failed", Units(name));
    }
    return pipe;
}

void SysGetNamedPipeInfo(HANDLE pipe, DWORD* flags, DWORD* outBufferSize, DWORD* inBufferSize,
                         DWORD* maxInstances) {
    if (!GetNamedPipeInfo(pipe, flags, outBufferSize, inBufferSize, maxInstances)) {
        RaiseSysError("GetNamedPipeInfo", GetLastError());
    }
}

void SysSetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* maxCollectionCount,
                                DWORD* collectDataTimeout) {
    if (!SetNamedPipeHandleState(pipe, mode, maxCollectionCount, collectDataTimeout)) {
        RaiseSysError("SetNamedPipeHandleState", GetLastError());
    }
}

DWORD SysReadFile(HANDLE file, void* buffer, DWORD count, OVERLAPPED* overlapped) {
    DWORD transferred = 0;
    // A synchronous read at the end of a file succeeds with 0 bytes, while a pipe whose other end
    // has closed fails and raises.
    if (!ReadFile(file, buffer, count, &transferred, overlapped)) {
        RaiseSysError("ReadFile", GetLastError());
    }
    return transferred;
}

DWORD SysWriteFile(HANDLE file, const void* buffer, DWORD count, OVERLAPPED* overlapped) {
    DWORD transferred = 0;
    if (!WriteFile(file, buffer, count, &transferred, overlapped)) {
        RaiseSysError("WriteFile", GetLastError());
    }
    return transferred;
}

DWORD SysWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    DWORD result = WaitForSingleObject(handle, milliseconds);
    if (result == WAIT_FAILED) {
        RaiseSysError("WaitForSingleObject", GetLastError());
    }
    return result;
}

DWORD SysWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds) {
    // With waitAll FALSE the result is WAIT_OBJECT_0 plus the lowest signalled index.
    // WinPipeServer::Accept relies on this: its close event stands at index 0 and wins over a
    // client that arrives at the same moment.
    DWORD result = WaitForMultipleObjects(count, handles, waitAll, milliseconds);
    if (result == WAIT_FAILED) {
        RaiseSysError("WaitForMultipleObjects", GetLastError());
    }
    return result;
}

HANDLE SysCreateEvent(BOOL manualReset, BOOL initialState, SECURITY_ATTRIBUTES* securityAttributes,
                      const WCHAR* name) {
    HANDLE event = CreateEventW(securityAttributes, manualReset, initialState, name);
    // Here failure is null. Opening an existing named event also sets the last error, but returns
    // a valid handle and so counts as success.
    if (event == nullptr) {
        RaiseSysError("CreateEvent", GetLastError());
    }
    return event;
}

void SysSetEvent(HANDLE event) {
    if (!SetEvent(event)) {
        RaiseSysError("SetEvent", GetLastError());
    }
}

HANDLE SysGetStdHandle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE) {
        RaiseSysErrorFormat(GetLastError(), "GetStdHandle(%d) failed", static_cast<int32_t>(which));
    }
    return handle;
}

DWORD SysTlsAlloc() {
    DWORD index = TlsAlloc();
    // Index 0 is a valid slot, so only TLS_OUT_OF_INDEXES can mean failure.
    if (index == TLS_OUT_OF_INDEXES) {
        RaiseSysError("TlsAlloc", GetLastError());
    }
    return index;
}

void* SysTlsNullValue() {
    // Must run directly after the TlsGetValue that gave null, since any call between them could
    // replace the last error that tells the two cases apart.
    if (const DWORD error = GetLastError(); error != 0) {
        RaiseSysError("TlsGetValue", error);
    }
    return nullptr;
}

void SysTlsSetValue(DWORD index, void* value) {
    if (!TlsSetValue(index, value)) {
        RaiseSysError("TlsSetValue", GetLastError());
    }
}

}  // namespace eskfoundation::system
