// Windows only: the security descriptor a server's instances carry, read back through a client
// handle opened for READ_CONTROL alone, and the failures of the choices the system refuses.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "PipeFixture.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/ServerSecurity.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

// Makes pipe servers with different access choices and compares the DACL that Windows reports for
// the pipe, as SDDL text, with the text expected for the choice. DaclOf opens the pipe as a client
// and turns its descriptor into text; a failing call comes back as text as well, so one string
// comparison serves both the test of accepted choices and that of refused ones. OwnSid supplies
// the part of the expected text that depends on the account running the test. Wide and Narrow
// convert character by character, which is enough for ASCII text.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The DACL of the pipe `path` in SDDL, or the failing call.
std::wstring DaclOf(const std::string& path) {
    // READ_CONTROL is the right needed to read the DACL; no data access is asked for. The open
    // still connects to a free instance as a client's would, so a server with one instance can be
    // looked at once.
    HANDLE handle =
        CreateFileW(Wide(path).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return L"CreateFileW failed " + std::to_wstring(GetLastError());
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // dacl points into the block returned through descriptor, so descriptor alone is freed later.
    const DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &descriptor);
    // The error came back as the return value, not through GetLastError, so the handle can be
    // closed before it is examined and both ways out release it.
    CloseHandle(handle);
    if (error != ERROR_SUCCESS) {
        return L"GetSecurityInfo failed " + std::to_wstring(error);
    }
    wchar_t* text = nullptr;
    const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    // The converted text is an allocation of its own. Freeing the descriptor before the check
    // covers the failing path too.
    LocalFree(descriptor);
    if (!converted) {
        return L"ConvertSecurityDescriptorToStringSecurityDescriptorW failed";
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::wstring OwnSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // TokenUser fills in a TOKEN_USER followed by the SID that it points to, in one block. The
    // buffer therefore has room for the largest SID behind the structure, is aligned for the
    // structure, and must live until the SID has been converted.
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    std::wstring result(text);
    LocalFree(text);
    return result;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

using ServerSecurityWindowsTest = PipeFixture;

TEST_F(ServerSecurityWindowsTest, InstancesCarryTheDaclChosen) {
    // The entry of the running account differs from machine to machine, so it is built from the
    // SID at run time instead of being written into the rows.
    const std::wstring own = L"(A;;FA;;;" + OwnSid() + L")";
    const struct {
        const char* descriptor;
        const char* account;
        std::wstring expected;
        const char* why;
    } rows[] = {
        {nullptr, nullptr, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" + own,
         "the system account, administrators and the server's own account, nobody else"},
        {nullptr, "Users", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)" + own + L"(A;;0x12018b;;;BU)",
         "a group admitted to read and write, not to make instances"},
        {"D:P(A;;FA;;;WD)", nullptr, L"D:P(A;;FA;;;WD)", "a whole descriptor, as given"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        for (bool message : {true, false}) {
            // A new path for each pass keeps an instance of the previous pass, which had other
            // access or the other pipe type, from answering for this one.
            path_ = PipePath(UniqueSuffix("dacl"));
            const data::IEskString* accounts[] = {row.account != nullptr ? String(row.account)
                                                                         : nullptr};
            io::ServerAccess access;
            access.descriptor = row.descriptor != nullptr ? String(row.descriptor) : nullptr;
            access.accounts = accounts;
            // Without an account the array still has one element, a null pointer; the count of 0
            // keeps it out of the list.
            access.accountCount = row.account != nullptr ? 1 : 0;
            io::IEskPipeServer* server = io::CreateServer(Name(), OneInstance(message), access);
            EXPECT_EQ(Narrow(DaclOf(path_)), Narrow(row.expected));
            server->Close();
        }
    }
}

TEST_F(ServerSecurityWindowsTest, RefusedChoicesRaiseAndMakeNothing) {
    const struct {
        const char* descriptor;
        const char* account;
        int32_t code;  // 0: EskIllegalArgument
        const char* why;
    } rows[] = {
        {nullptr, "no-such-account-of-this-test", static_cast<int32_t>(ERROR_NONE_MAPPED),
         "an account the system does not know"},
        {"this is no descriptor", nullptr, static_cast<int32_t>(ERROR_INVALID_PARAMETER),
         "text the system cannot read as SDDL"},
        {"D:P(A;;FA;;;WD)", "Users", 0, "a descriptor and accounts together"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const data::IEskString* accounts[] = {row.account != nullptr ? String(row.account)
                                                                     : nullptr};
        io::ServerAccess access;
        access.descriptor = row.descriptor != nullptr ? String(row.descriptor) : nullptr;
        access.accounts = accounts;
        access.accountCount = row.account != nullptr ? 1 : 0;
        try {
            io::CreateServer(Name(), OneInstance(true), access);
            ADD_FAILURE() << "the server was made";
        } catch (const system::EskSysError& error) {
            EXPECT_EQ(error.Code(), row.code) << Text(error);
        } catch (const base::EskIllegalArgument& error) {
            // The row that gives both a descriptor and accounts is the one meant to end here. A
            // row that expects a system code has a nonzero code and fails this check.
            EXPECT_EQ(row.code, 0) << Text(error);
        }
        // 2 is ERROR_FILE_NOT_FOUND, which CreateFileW reports when no instance of the name
        // exists. Any SDDL text here would mean that a server had been left behind.
        EXPECT_EQ(Narrow(DaclOf(path_)), "CreateFileW failed 2") << "no instance was made";
    }
}

}  // namespace
