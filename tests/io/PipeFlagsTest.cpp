// What the pipe classes ask of the system: the flags, access and security attributes that reach
// CreateNamedPipeW and CreateFileW. The test build wraps the library's two wrappers of those
// calls (the linker's --wrap, see CMakeLists.txt), records each call and passes it on.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "PipeFixture.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/ServerSecurity.h"
#include "tests/support/Platform.h"

using namespace eskfoundation;
using namespace pipetest;
using esktest::RunningOnStandin;

namespace {

// One recorded call of either kind, filled by position. The three DWORDs stand side by side, so
// swapping two of them in an initializer compiles without complaint. A field that has no
// counterpart in the call is 0: access for a server instance, openMode for a client's open.
struct Call {
    bool server;
    DWORD modes;  // the pipe mode of a server instance, the flags of a client's open
    DWORD openMode;
    DWORD access;
    // Whether the pointer was non-null; what it points to is not recorded.
    bool attributes;
};

std::mutex callsLock;
std::vector<Call> calls;

// Takes the lock because a wrapper runs on whichever thread makes the system call.
void Record(const Call& call) {
    std::lock_guard<std::mutex> guard(callsLock);
    calls.push_back(call);
}

// Swapping under the lock returns the calls in the order they were recorded and leaves the log
// empty, so each result covers just the calls since the previous take.
std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> guard(callsLock);
    std::vector<Call> taken;
    taken.swap(calls);
    return taken;
}

}  // namespace

// The operands of ## are pasted unexpanded, so the name passes through further macros first; an
// argument that is itself a macro then contributes its value and not its own name.
#define ESK_WRAPPED(name) ESK_PASTE(__wrap_, name)
#define ESK_REAL(name) ESK_PASTE(__real_, name)
#define ESK_PASTE(a, b) ESK_PASTE2(a, b)
#define ESK_PASTE2(a, b) a##b

extern "C" {

// The linker binds a __real_ name to the wrapped function. With C linkage the parameter types are
// not part of the symbol, so a signature that differs from the real one would still link.
HANDLE ESK_REAL(ESK_SYS_CREATE_NAMED_PIPE)(const WCHAR*, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                           SECURITY_ATTRIBUTES*);
HANDLE ESK_REAL(ESK_SYS_CREATE_FILE)(const WCHAR*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD,
                                     HANDLE);

HANDLE ESK_WRAPPED(ESK_SYS_CREATE_NAMED_PIPE)(const WCHAR* name, DWORD openMode, DWORD pipeMode,
                                              DWORD maxInstances, DWORD outSize, DWORD inSize,
                                              DWORD timeout, SECURITY_ATTRIBUTES* attributes) {
    // Recorded before the real call, so a call that fails is logged too and the last error it sets
    // reaches the caller undisturbed.
    Record({true, pipeMode, openMode, 0, attributes != nullptr});
    return ESK_REAL(ESK_SYS_CREATE_NAMED_PIPE)(name, openMode, pipeMode, maxInstances, outSize,
                                               inSize, timeout, attributes);
}

HANDLE ESK_WRAPPED(ESK_SYS_CREATE_FILE)(const WCHAR* name, DWORD access, DWORD share,
                                        SECURITY_ATTRIBUTES* attributes, DWORD disposition,
                                        DWORD flags, HANDLE templateFile) {
    Record({false, flags, 0, access, attributes != nullptr});
    return ESK_REAL(ESK_SYS_CREATE_FILE)(name, access, share, attributes, disposition, flags,
                                         templateFile);
}

}  // extern "C"

namespace {

// GENERIC_WRITE would not do here: for a pipe it includes FILE_APPEND_DATA, the same bit as
// FILE_CREATE_PIPE_INSTANCE. FILE_WRITE_ATTRIBUTES is the right a client needs to change its end's
// read mode.
constexpr DWORD kReadWrite = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

class PipeFlagsTest : public PipeFixture {
protected:
    // The log is global to the process, so calls left by an earlier test would shift the indexes
    // used below.
    void SetUp() override { TakeCalls(); }
};

// The stand-in's pipes need no security attributes; Windows' carry the server's own DACL.
bool ServersCarryAttributes() { return !RunningOnStandin(); }

TEST_F(PipeFlagsTest, ServersRefuseRemoteClientsAndCarryTheirDacl) {
    const struct {
        bool message;
        bool admitRemote;
        DWORD mode;
        const char* why;
    } rows[] = {
        {true, false, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
         "a message server refuses remote clients by default"},
        {false, false, PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
         "a stream server refuses remote clients by default"},
        {true, true, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_ACCEPT_REMOTE_CLIENTS,
         "a message server that admits them"},
        {false, true, PIPE_TYPE_BYTE | PIPE_ACCEPT_REMOTE_CLIENTS,
         "a stream server that admits them"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Name() reads path_, so each row gets a pipe of its own and the first-instance flag does
        // not meet instances of the row before.
        path_ = PipePath(UniqueSuffix("flags"));
        io::ServerAccess access;
        access.admitRemote = row.admitRemote;
        io::IEskPipeServer* server = io::CreateServer(Name(), OneInstance(row.message), access);
        // The instance made after a hand-over is made the same way as the first.
        io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
        io::IEskNamedPipe* accepted = Accept(server);
        // In order: the server's first instance, the client's open, and the instance that replaces
        // the one handed over.
        const std::vector<Call> made = TakeCalls();
        ASSERT_EQ(made.size(), 3u) << "two instances and one client";
        for (const Call& call : {made[0], made[2]}) {
            EXPECT_TRUE(call.server);
            // Compared whole, because PIPE_TYPE_BYTE and PIPE_ACCEPT_REMOTE_CLIENTS are both 0.
            // The rows expect 14, 8, 6 and 0, and a test for set bits could not fail on the last.
            EXPECT_EQ(call.modes, row.mode);
            EXPECT_EQ(call.attributes, ServersCarryAttributes());
        }
        EXPECT_EQ(made[0].openMode & FILE_FLAG_FIRST_PIPE_INSTANCE,
                  row.message ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0u);
        // The accepted instance is still open at this point, and the system refuses a creation
        // with this flag while the name has an instance.
        EXPECT_EQ(made[2].openMode & FILE_FLAG_FIRST_PIPE_INSTANCE, 0u);
        client->Close();
        accepted->Close();
        server->Close();
    }
}

TEST_F(PipeFlagsTest, ClientsLetTheServerIdentifyThemOnlyUnlessTold) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    const struct {
        // The openers run in the loop, not while the table is built, so each open falls into its
        // own row's log.
        std::function<io::IEskNamedPipe*()> open;
        DWORD flags;
        const char* why;
    } rows[] = {
        {[&] { return io::CreateStreamPipe(Name(), 3); },
         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
         "the stream open of the factory identifies by default"},
        {[&] { return io::OpenPipe(Name(), false, io::ClientAccess{}); },
         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
         "default client access"},
        {[&] {
             return io::OpenPipe(Name(), false, {io::Impersonation::kAnonymous, false});
         },
         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, "anonymous"},
        {[&] {
             return io::OpenPipe(Name(), false, {io::Impersonation::kImpersonation, false});
         },
         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, "impersonation"},
        {[&] {
             return io::OpenPipe(Name(), false, {io::Impersonation::kDelegation, true});
         },
         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_DELEGATION,
         "delegation, to a server of the same user"},
    };
    // Drops the creation of the server's first instance, which makes the client's open the first
    // entry of the first row.
    TakeCalls();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        io::IEskNamedPipe* client = row.open();
        // Besides handing over this client, it makes the instance that the next row's client
        // connects to.
        io::IEskNamedPipe* accepted = Accept(server);
        std::vector<Call> made = TakeCalls();
        ASSERT_EQ(made.size(), 2u) << "the client, then the server's next instance";
        EXPECT_FALSE(made[0].server);
        // SECURITY_ANONYMOUS is 0, so SECURITY_SQOS_PRESENT is what makes that row a request at
        // all; without it the system ignores the level and lets the server impersonate the client.
        EXPECT_EQ(made[0].modes, row.flags);
        EXPECT_EQ(made[0].access, kReadWrite) << "no FILE_APPEND_DATA, which makes instances";
        EXPECT_FALSE(made[0].attributes);
        client->Close();
        accepted->Close();
    }
}

TEST_F(PipeFlagsTest, MessageClientOfTheFactoryIdentifiesByDefault) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    TakeCalls();
    io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
    const std::vector<Call> made = TakeCalls();
    // Nothing is accepted here, so the server makes no further instance and the client's open is
    // the single entry.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].modes,
              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    EXPECT_EQ(made[0].access, kReadWrite);
    client->Close();
    server->Close();
}

}  // namespace
