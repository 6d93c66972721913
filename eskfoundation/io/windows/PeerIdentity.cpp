// Windows' peer identity: the process id the pipe file system recorded for the connection, and
// the user of that process's token, kept as its SID and turned into DOMAIN\name on demand.
#include "eskfoundation/io/PeerIdentity.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/io/windows/LocalMemory.h"

namespace eskfoundation::io {

namespace {

// The user SID of `token`, copied into `sid` of `capacity` bytes; its length, or 0.
DWORD CopyTokenUser(HANDLE token, uint8_t* sid, DWORD capacity) {
    alignas(TOKEN_USER) uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        return 0;
    }
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    if (!IsValidSid(user)) {
        return 0;
    }
    const DWORD length = GetLengthSid(user);
    if (length > capacity || !CopySid(capacity, sid, user)) {
        return 0;
    }
    return length;
}

DWORD CopyProcessUser(HANDLE process, uint8_t* sid, DWORD capacity) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return 0;
    }
    const DWORD length = CopyTokenUser(token, sid, capacity);
    CloseHandle(token);
    return length;
}

}  // namespace

PeerIdentity PeerIdentity::Read(void* pipe, bool serverEnd) noexcept {
    PeerIdentity peer;
    ULONG processId = 0;
    const BOOL known = serverEnd ? GetNamedPipeClientProcessId(pipe, &processId)
                                 : GetNamedPipeServerProcessId(pipe, &processId);
    if (!known || processId == 0) {
        return peer;
    }
    peer.processId_ = processId;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return peer;
    }
    const DWORD length = CopyProcessUser(process, peer.account_, kAccountCapacity);
    // The open handle keeps the id from being reused from now on. Had the peer ended before
    // it was opened, its id might already name another process; its end of the pipe is closed
    // then, and a pipe that reads as broken (closed with nothing left in it) leaves the account
    // unknown. Bytes still waiting hide the close: README's Security section says so.
    const bool connected = PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr) != FALSE;
    CloseHandle(process);
    if (connected) {
        peer.accountSize_ = length;
    }
    return peer;
}

bool PeerIdentity::IsCurrentAccount() const {
    if (!HasAccount()) {
        return false;
    }
    uint8_t own[kAccountCapacity];
    const DWORD length = CopyProcessUser(GetCurrentProcess(), own, sizeof own);
    return length == accountSize_ &&
           EqualSid(const_cast<uint8_t*>(account_), static_cast<PSID>(own)) != FALSE;
}

data::IEskString* PeerIdentity::AccountName() const {
    if (!HasAccount()) {
        return nullptr;
    }
    const PSID sid = const_cast<uint8_t*>(account_);
    std::vector<wchar_t> name(64);
    std::vector<wchar_t> domain(64);
    for (;;) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize,
                              &use)) {
            std::vector<uint16_t> full;
            const size_t domainLength = std::wcslen(domain.data());
            for (size_t i = 0; i < domainLength; ++i) full.push_back(domain[i]);
            if (domainLength > 0) full.push_back(u'\\');
            for (const wchar_t* at = name.data(); *at != 0; ++at) full.push_back(*at);
            return data::UTF16String::CreateAutoreleased(full.data(),
                                                         static_cast<int64_t>(full.size()));
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        name.resize(nameSize + 1);
        domain.resize(domainSize + 1);
    }
    // An account the system can no longer name (deleted, or of a domain out of reach) is
    // shown as its SID string.
    LocalMemory<wchar_t> text;
    if (!ConvertSidToStringSidW(sid, text.Out())) {
        return nullptr;
    }
    return data::UTF16String::CreateAutoreleased(reinterpret_cast<const uint16_t*>(text.Get()),
                                                 static_cast<int64_t>(std::wcslen(text.Get())));
}

}  // namespace eskfoundation::io
