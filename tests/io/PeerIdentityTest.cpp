// Who is at the other end of a pipe: the process and the account, for both ends, in one process
// and across two; and the client that accepts only a server of its own account.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "CurrentAccount.h"
#include "PipeFixture.h"
#include "eskfoundation/base/Cast.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/PeerIdentity.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "tests/support/Platform.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

const io::PeerIdentity& PeerOf(io::IEskNamedPipe* pipe) {
    return Cast<io::WinNamedPipe>(pipe)->Peer();
}

std::u16string Units(const data::IEskString* string) {
    return string != nullptr
               ? std::u16string(reinterpret_cast<const char16_t*>(string->Characters()),
                                static_cast<size_t>(string->Length()))
               : u"<null>";
}

using PeerIdentityTest = PipeFixture;

TEST_F(PeerIdentityTest, BothEndsInOneProcessNameItAndItsAccount) {
    for (bool message : {true, false}) {
        SCOPED_TRACE(message ? "message" : "stream");
        path_ = PipePath(UniqueSuffix(message ? "peer-message" : "peer-stream"));
        Connection connection = Connect(message);
        for (io::IEskNamedPipe* end : {connection.client, connection.accepted}) {
            const io::PeerIdentity& peer = PeerOf(end);
            EXPECT_EQ(peer.ProcessId(), static_cast<uint64_t>(GetCurrentProcessId()));
            EXPECT_TRUE(peer.IsCurrentAccount());
            EXPECT_EQ(Units(peer.AccountName()), CurrentAccountName());
        }
    }
}

TEST_F(PeerIdentityTest, UnknownPeerHasNoAccountAndIsNotOurs) {
    const io::PeerIdentity unknown;
    EXPECT_EQ(unknown.ProcessId(), 0u);
    EXPECT_FALSE(unknown.HasAccount());
    EXPECT_FALSE(unknown.IsCurrentAccount());
    EXPECT_EQ(unknown.AccountName(), nullptr);
}

TEST_F(PeerIdentityTest, SameUserServerIsAcceptedAtEveryImpersonationLevel) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 65536, 65536);
    const io::Impersonation levels[] = {
        io::Impersonation::kAnonymous, io::Impersonation::kIdentification,
        io::Impersonation::kImpersonation, io::Impersonation::kDelegation};
    for (io::Impersonation level : levels) {
        SCOPED_TRACE(static_cast<int>(level));
        io::ClientAccess access;
        access.impersonation = level;
        access.sameUserServer = true;
        io::IEskNamedPipe* client = io::OpenPipe(Name(), true, access);
        io::IEskNamedPipe* accepted = Accept(server);
        client->SetTimeout(kPipeTimeout);
        accepted->SetTimeout(kPipeTimeout);
        ASSERT_EQ(client->Write("ping", 4), 4);
        char buffer[8];
        ASSERT_EQ(accepted->Read(buffer, sizeof buffer), 4) << "opened in message read mode";
        EXPECT_EQ(PeerOf(client).ProcessId(), static_cast<uint64_t>(GetCurrentProcessId()));
        client->Close();
        accepted->Close();
    }
}

// Runs the peer program with `mode` for `suffix` on a thread, keeping its exit status.
class PeerProgram {
public:
    PeerProgram(const char* mode, const std::string& suffix)
        : thread_([this, command = std::string("\"") + ESK_PIPE_PEER + "\" " + mode + " " +
                                   suffix] { status_ = std::system(command.c_str()); }) {}
    int Wait() {
        thread_.join();
        return status_;
    }

private:
    int status_ = -1;
    std::thread thread_;
};

// The id the peer program sent, which it read from the system itself.
uint64_t ReceivedId(io::IEskNamedPipe* pipe) {
    char buffer[32];
    const int32_t got = pipe->Read(buffer, sizeof buffer);
    return got > 0
               ? std::strtoull(std::string(buffer, static_cast<size_t>(got)).c_str(), nullptr, 10)
               : 0;
}

TEST_F(PeerIdentityTest, ServerLearnsTheClientProcessOfAnotherProcess) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 65536, 65536);
    const std::string suffix = path_.substr(PipePath("").size());
    PeerProgram client("pid-client", suffix);
    io::IEskNamedPipe* accepted = Accept(server);
    accepted->SetTimeout(kPipeTimeout);
    const uint64_t sent = ReceivedId(accepted);
    EXPECT_NE(sent, static_cast<uint64_t>(GetCurrentProcessId()));
    EXPECT_EQ(PeerOf(accepted).ProcessId(), sent);
    EXPECT_TRUE(PeerOf(accepted).IsCurrentAccount());
    EXPECT_EQ(Units(PeerOf(accepted).AccountName()), CurrentAccountName());
    accepted->Close();
    EXPECT_EQ(client.Wait(), 0);
}

// The process id is the system's record of the connection, kept after the client has ended.
TEST_F(PeerIdentityTest, ClientThatEndedBeforeTheAcceptKeepsItsProcessId) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 65536, 65536);
    const std::string suffix = path_.substr(PipePath("").size());
    PeerProgram client("pid-exit-client", suffix);
    ASSERT_EQ(client.Wait(), 0);
    io::IEskNamedPipe* accepted = Accept(server);
    accepted->SetTimeout(kPipeTimeout);
    const uint64_t sent = ReceivedId(accepted);
    ASSERT_NE(sent, 0u);
    EXPECT_EQ(PeerOf(accepted).ProcessId(), sent);
}

// Windows reads the account from the client's process, which is gone by the accept: with the
// pipe no longer connected, the account stays unknown rather than being read from whatever
// process has the id by then. The stand-in's connection keeps its credentials, the user
// included, after its process has ended.
TEST_F(PeerIdentityTest, ClientThatEndedBeforeTheAcceptLeavesItsAccountAsTheSystemKeepsIt) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 65536, 65536);
    const std::string suffix = path_.substr(PipePath("").size());
    PeerProgram client("connect-exit-client", suffix);
    ASSERT_EQ(client.Wait(), 0);
    io::IEskNamedPipe* accepted = Accept(server);
    EXPECT_NE(PeerOf(accepted).ProcessId(), 0u);
    if (esktest::RunningOnStandin()) {
        EXPECT_EQ(Units(PeerOf(accepted).AccountName()), CurrentAccountName());
    } else {
        EXPECT_FALSE(PeerOf(accepted).HasAccount());
        EXPECT_EQ(PeerOf(accepted).AccountName(), nullptr);
    }
}

TEST_F(PeerIdentityTest, ClientLearnsTheServerProcessOfAnotherProcess) {
    const std::string suffix = path_.substr(PipePath("").size());
    PeerProgram serverProgram("pid-server", suffix);
    io::ClientAccess access;
    access.sameUserServer = true;
    io::IEskNamedPipe* client = nullptr;
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (client == nullptr && std::chrono::steady_clock::now() < end) {
        try {
            client = io::OpenPipe(Name(), true, access);
        } catch (const io::EskFileNotFound&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_NE(client, nullptr) << "the peer's server did not appear";
    client->SetTimeout(kPipeTimeout);
    const uint64_t sent = ReceivedId(client);
    EXPECT_NE(sent, static_cast<uint64_t>(GetCurrentProcessId()));
    EXPECT_EQ(PeerOf(client).ProcessId(), sent);
    EXPECT_EQ(Units(PeerOf(client).AccountName()), CurrentAccountName());
    client->Close();
    EXPECT_EQ(serverProgram.Wait(), 0);
}

}  // namespace
