// The process-id queries and the stand-in's account calls within one process: what each end
// reports, the failures, and the names of accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "PipeTestSupport.h"
#include "StandinAccounts.h"

namespace {

using namespace pipetest;

// Asks twice: the first call passes no buffer and only learns the length, the second fills a
// string of exactly that size. The count must leave out any terminator, since the returned string
// is compared whole. For 4000000000 both calls return 10.
std::u16string AccountName(DWORD user) {
    std::u16string name(StandinGetAccountName(user, nullptr, 0), u'\0');
    EXPECT_EQ(StandinGetAccountName(user, name.data(), static_cast<DWORD>(name.size())),
              name.size());
    return name;
}

TEST(PipeIdentityTest, BothEndsOfOneProcessNameIt) {
    const std::string name = UniqueName("identity-here");
    HANDLE server = Server(name, kByteMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // No ConnectNamedPipe call follows, so the queries below must already work once a client has
    // opened its end.
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const struct {
        HANDLE pipe;
        BOOL (*query)(HANDLE, PULONG);
        const char* why;
    } rows[] = {
        {server, GetNamedPipeClientProcessId, "the client, asked on the server's end"},
        {server, GetNamedPipeServerProcessId, "the server, asked on its own end"},
        {client, GetNamedPipeClientProcessId, "the client, asked on its own end"},
        {client, GetNamedPipeServerProcessId, "the server, asked on the client's end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Zero is no process's own id here, so a query that returns TRUE without storing anything
        // fails the comparison.
        ULONG id = 0;
        ASSERT_TRUE(row.query(row.pipe, &id)) << GetLastError();
        EXPECT_EQ(id, static_cast<ULONG>(getpid()));
    }
    CloseHandle(client);
    CloseHandle(server);
}

TEST(PipeIdentityTest, QueriesFailWithoutAConnectedPipe) {
    const std::string name = UniqueName("identity-none");
    HANDLE listening = Server(name, kByteMode);
    ASSERT_NE(listening, INVALID_HANDLE_VALUE);
    // A live handle of another kind, so its row tests the check of the handle's type, while the
    // made-up value tests the lookup.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ULONG id = 0;
    DWORD peerId = 0;
    DWORD user = 0;
    const struct {
        HANDLE handle;
        DWORD expected;
        const char* why;
    } rows[] = {
        {listening, ERROR_PIPE_NOT_CONNECTED, "a server end that no client reached"},
        {event, ERROR_INVALID_HANDLE, "an event is no pipe"},
        {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777)), ERROR_INVALID_HANDLE,
         "a made-up handle"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Reset before each call, because all three expect the same code and an earlier call's
        // error could otherwise pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(GetNamedPipeClientProcessId(row.handle, &id));
        EXPECT_EQ(GetLastError(), row.expected);
        SetLastError(0);
        EXPECT_FALSE(GetNamedPipeServerProcessId(row.handle, &id));
        EXPECT_EQ(GetLastError(), row.expected);
        SetLastError(0);
        EXPECT_FALSE(StandinGetNamedPipePeer(row.handle, &peerId, &user));
        EXPECT_EQ(GetLastError(), row.expected);
    }
    CloseHandle(event);
    CloseHandle(listening);
}

TEST(PipeIdentityTest, AccountNamesComeFromTheDatabaseOrTheNumber) {
    EXPECT_EQ(StandinGetCurrentUser(), static_cast<DWORD>(geteuid()));
    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Copied at once, because getpwuid may return static storage that a later lookup overwrites.
    const std::string rootName = root->pw_name;
    EXPECT_EQ(AccountName(0), std::u16string(rootName.begin(), rootName.end()));
    // A user id far above any the test machine's database holds.
    ASSERT_EQ(getpwuid(4000000000u), nullptr);
    // The value fits a DWORD but exceeds 2147483647, so formatting it as a signed 32-bit number
    // would give -294967296 instead.
    EXPECT_EQ(AccountName(4000000000u), u"4000000000");
    char16_t untouched[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(StandinGetAccountName(4000000000u, untouched, 3), 10u)
        << "a buffer too short receives nothing and learns the length";
    // The length is given because the array has no terminator.
    EXPECT_EQ(std::u16string(untouched, 3), u"xxx");
}

}  // namespace
