// Windows only: the impersonation level a client's open grants its server, as the server sees
// it in the token it gets by impersonating the client.
#include <windows.h>

#include <string>

#include "PipeFixture.h"
#include "eskfoundation/io/PipeFactory.h"
#include "tests/support/Platform.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

// The level of the token the server's thread gets from the client of `serverEnd`, or -1 with
// the failing call in `failure`.
int GrantedLevel(HANDLE serverEnd, std::string& failure) {
    if (!ImpersonateNamedPipeClient(serverEnd)) {
        failure = "ImpersonateNamedPipeClient " + std::to_string(GetLastError());
        return -1;
    }
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD openError = GetLastError();
    RevertToSelf();
    if (!opened) {
        failure = "OpenThreadToken " + std::to_string(openError);
        return -1;
    }
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD size = 0;
    const BOOL read =
        GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    failure = read ? "" : "GetTokenInformation " + std::to_string(GetLastError());
    CloseHandle(token);
    return read ? static_cast<int>(level) : -1;
}

using ImpersonationWindowsTest = PipeFixture;

TEST_F(ImpersonationWindowsTest, TheServerGetsTheLevelTheClientGranted) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    const struct {
        io::Impersonation asked;
        SECURITY_IMPERSONATION_LEVEL granted;
        const char* why;
    } rows[] = {
        {io::Impersonation::kIdentification, SecurityIdentification, "the default"},
        {io::Impersonation::kImpersonation, SecurityImpersonation, "asked for impersonation"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        io::IEskNamedPipe* client = io::OpenPipe(Name(), true, {row.asked, false});
        io::IEskNamedPipe* accepted = Accept(server);
        accepted->SetTimeout(kPipeTimeout);
        // The server impersonates the client of the last message it read.
        ASSERT_EQ(client->Write("x", 1), 1);
        char byte = 0;
        ASSERT_EQ(accepted->Read(&byte, 1), 1);
        std::string failure;
        const int level = GrantedLevel(static_cast<HANDLE>(accepted->Handle()), failure);
        if (esktest::RunningUnderWine() && level != static_cast<int>(row.granted)) {
            GTEST_SKIP() << "Wine does not carry the client's impersonation level to the server ("
                         << (level < 0 ? failure : "level " + std::to_string(level))
                         << "); Windows gives the server a token of the level the client's "
                            "SECURITY_SQOS_PRESENT flags grant";
        }
        EXPECT_EQ(level, static_cast<int>(row.granted)) << failure;
        client->Close();
        accepted->Close();
    }
}

}  // namespace
