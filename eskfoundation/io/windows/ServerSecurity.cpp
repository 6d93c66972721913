// Windows' server security: the instances' security descriptor, written in SDDL and converted
// by the system, so that what the instances carry reads the same as what is written here.
#include "eskfoundation/io/ServerSecurity.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cwchar>
#include <string>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/windows/LocalMemory.h"
#include "eskfoundation/system/Sys.h"

namespace eskfoundation::io {

namespace {

// Everything but FILE_CREATE_PIPE_INSTANCE, which lets its holder make instances of the name
// and so pose as its server: the rights of FILE_GENERIC_READ with FILE_WRITE_DATA and
// FILE_WRITE_ATTRIBUTES (the read-mode switch needs the latter).
constexpr const wchar_t* kGuestRights = L"0x12018b";

// The SID of `sid` as text, "S-1-...".
std::wstring SidText(PSID sid) {
    LocalMemory<wchar_t> text;
    if (!ConvertSidToStringSidW(sid, text.Out())) {
        system::RaiseSysError("ConvertSidToStringSidW", GetLastError());
    }
    return std::wstring(text.Get());
}

std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        system::RaiseSysError("OpenProcessToken", GetLastError());
    }
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!read) {
        system::RaiseSysError("GetTokenInformation", error);
    }
    return SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

std::wstring AccountSid(const data::IEskString* account) {
    const std::wstring name(reinterpret_cast<const wchar_t*>(account->Characters()),
                            static_cast<size_t>(account->Length()));
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = sizeof domain / sizeof domain[0];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
        system::RaiseSysErrorFormat(GetLastError(), "LookupAccountNameW('%S') failed",
                                    account->Characters());
    }
    return SidText(sid);
}

}  // namespace

ServerSecurity::ServerSecurity(const ServerAccess& access)
    : admitRemote_(access.admitRemote), descriptor_(nullptr), attributes_{} {
    if (access.descriptor != nullptr && access.accountCount > 0) {
        base::RaiseIllegalArgument(
            "a security descriptor and accounts to admit exclude each other");
    }
    std::wstring sddl;
    if (access.descriptor != nullptr) {
        sddl.assign(reinterpret_cast<const wchar_t*>(access.descriptor->Characters()),
                    static_cast<size_t>(access.descriptor->Length()));
    } else {
        // Protected, so that nothing is inherited: full control for the system account,
        // administrators (as the system's default grants) and the server's own account.
        sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + CurrentUserSid() + L")";
        for (size_t i = 0; i < access.accountCount; ++i) {
            if (access.accounts[i] == nullptr) {
                base::RaiseNullPtr();
            }
            sddl += L"(A;;" + std::wstring(kGuestRights) + L";;;" + AccountSid(access.accounts[i]) +
                    L")";
        }
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        system::RaiseSysError("ConvertStringSecurityDescriptorToSecurityDescriptorW",
                              GetLastError());
    }
    descriptor_ = descriptor;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

ServerSecurity::~ServerSecurity() { LocalFree(descriptor_); }

}  // namespace eskfoundation::io
