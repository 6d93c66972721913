// The pipe server through the platform's pipes: accepting, closing, busy instances and the
// failures of starting an instance.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Platform.h"
#include "PipeFixture.h"
#include "ServerChecks.h"
#include "WaitProbe.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/WinPipeServer.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

using WinPipeServerTest = PipeFixture;

// Builds the complete message an EskSysError should carry, so the tests compare the failing call,
// its argument and the code at once. For the call "CreateFile('x')" and code 231 it gives
// "CreateFile('x') failed <231: ...>", where SystemText supplies the words after the colon instead
// of a literal here.
std::string Expected(const std::string& call, DWORD code) {
    return call + " failed <" + std::to_string(code) + ": " + SystemText(code) + ">";
}

// Call this only after Close: on an open server with no client, Accept would wait. A returned
// connection is recorded as a failure, and an exception of another type leaves the helper and
// fails the calling test.
void ExpectClosedFailure(io::IEskPipeServer* server) {
    try {
        server->Accept();
        ADD_FAILURE() << "Accept returned";
    } catch (const base::EskIllegalState& error) {
        EXPECT_EQ(Text(error), "IEskPipeServer already closed");
    }
}

TEST_F(WinPipeServerTest, ClientConnectedBeforeAcceptIsReturnedAtOnce) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    // The open succeeds before any Accept because making the server already made its first
    // instance.
    io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
    // The clock starts once the client is connected, so the bound covers Accept alone.
    const auto start = std::chrono::steady_clock::now();
    io::IEskNamedPipe* accepted = Accept(server);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    ASSERT_NE(accepted, nullptr);
    ExpectConnected(client, accepted, "early");
    EXPECT_EQ(Text(accepted->GetName()), Path());
    EXPECT_EQ(Text(server->GetName()), Path());
}

TEST_F(WinPipeServerTest, AcceptWaitsForTheNextClient) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    io::IEskNamedPipe* accepted = nullptr;
    // Lets the acceptor tell whether it came back before the client was opened.
    std::atomic<bool> opened{false};
    Worker acceptor([&] {
        accepted = Accept(server);
        EXPECT_TRUE(opened.load()) << "Accept returned before a client came";
        // The extra reference keeps the connection alive after the worker ends; the test thread
        // gives it back with AutoRelease below.
        Retain(accepted);
    });
    // Without this step the client could come before Accept waits, and the test would repeat the
    // early-client case.
    ASSERT_TRUE(WaitUntilBlocked(1));
    // Must be set before the client is opened, or Accept could return and still read false.
    opened = true;
    io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
    ASSERT_TRUE(acceptor.Finish());
    ASSERT_EQ(acceptor.Failure(), "");
    ASSERT_NE(accepted, nullptr);
    AutoRelease(accepted);
    ExpectConnected(client, accepted, "later");
}

TEST_F(WinPipeServerTest, AcceptHandsOutOneConnectionAfterAnother) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    // The first round uses the instance made with the server, and each later one the instance that
    // the Accept before it started. The earlier clients stay open, so an Accept that left no new
    // instance would make the next open fail as busy.
    for (const char* word : {"one", "two", "three"}) {
        SCOPED_TRACE(word);
        io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
        io::IEskNamedPipe* accepted = Accept(server);
        ExpectConnected(client, accepted, word);
    }
}

TEST_F(WinPipeServerTest, AcceptsOnTwoThreadsTakeTurns) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    // Each worker writes only its own slot, and the slots are read here only after both workers
    // have finished, so they need no lock.
    io::IEskNamedPipe* accepted[2] = {nullptr, nullptr};
    std::atomic<int> returned{0};
    auto acceptOne = [&](int slot) {
        accepted[slot] = Retain(Accept(server));
        // Counted last, so a count of 1 means that one Accept has returned and its slot is filled.
        returned.fetch_add(1);
    };
    Worker first([&] { acceptOne(0); });
    Worker second([&] { acceptOne(1); });
    // One of the two is in its wait; the other waits for the monitor or has not come yet.
    ASSERT_TRUE(WaitUntilBlocked(1));
    io::IEskNamedPipe* one = io::CreateMessagePipe(Name());
    // One Accept has the connection; the other waits for the next instance, which the first
    // has started before it left the monitor.
    const auto end = std::chrono::steady_clock::now() + kBound;
    // The wait is bounded: if no Accept returns, the check below reports 0 instead of the test
    // spinning forever.
    while (returned.load() < 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_EQ(returned.load(), 1);
    // Opened only after one Accept has returned, because until the next instance exists this open
    // would be refused as busy.
    io::IEskNamedPipe* two = io::CreateMessagePipe(Name());
    ASSERT_TRUE(first.Finish());
    ASSERT_TRUE(second.Finish());
    ASSERT_EQ(first.Failure(), "");
    ASSERT_EQ(second.Failure(), "");
    ASSERT_NE(accepted[0], nullptr);
    ASSERT_NE(accepted[1], nullptr);
    AutoRelease(accepted[0]);
    AutoRelease(accepted[1]);
    EXPECT_NE(accepted[0], accepted[1]);
    // Each client reaches exactly one of the two connections.
    ASSERT_EQ(one->Write("one", 3), 3);
    ASSERT_EQ(two->Write("two", 3), 3);
    std::string words;
    // The slots are read in order, but either worker may have got the first client: slot 0 holding
    // it gives "onetwo", slot 1 gives "twoone". Both orders are right, while one client's word
    // appearing twice is not.
    for (io::IEskNamedPipe* pipe : accepted) {
        pipe->SetTimeout(kPipeTimeout);
        char buffer[8];
        ASSERT_EQ(pipe->Read(buffer, sizeof buffer), 3);
        words += std::string(buffer, 3);
    }
    EXPECT_TRUE(words == "onetwo" || words == "twoone") << words;
}

TEST_F(WinPipeServerTest, AcceptAfterTheAcceptingThreadEndedTakesTheNextClient) {
    // The Accept on the worker starts the next instance's connect there; Windows cancels a
    // thread's pending I/O when the thread exits, which the joined worker has done.
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    // Connected before the worker starts, so that its Accept has a client to hand over and the
    // thread can end soon.
    io::IEskNamedPipe* one = io::CreateStreamPipe(Name(), 3);
    io::IEskNamedPipe* first = nullptr;
    Worker acceptor([&] { first = Retain(Accept(server)); });
    ASSERT_TRUE(acceptor.Finish());
    ASSERT_EQ(acceptor.Failure(), "");
    ASSERT_NE(first, nullptr);
    AutoRelease(first);
    // The client comes as soon as the instance takes it, before or during the Accept here.
    io::IEskNamedPipe* two = nullptr;
    data::IEskString* name = Name();
    Worker opener([&] { two = OpenWhenFree(name, WhenMissing::kFail); });
    io::IEskNamedPipe* second = nullptr;
    // An exception becomes a recorded failure instead of leaving the test, so that the opener,
    // which writes to a local variable of this test, is still finished below.
    try {
        second = Accept(server);
    } catch (const base::IEskException& error) {
        ADD_FAILURE() << "Accept raised: " << Text(error);
    }
    ASSERT_TRUE(opener.Finish());
    ASSERT_EQ(opener.Failure(), "");
    ASSERT_NE(second, nullptr);
    ASSERT_NE(two, nullptr);
    // The opener's lambda takes no reference of its own, unlike the acceptor's above; the one
    // given back here came with the result of OpenWhenFree.
    AutoRelease(two);
    EXPECT_TRUE(server->IsOpen());
    // The first connection must still carry data although the thread that accepted it is gone.
    ExpectConnected(one, first, "first");
    ExpectConnected(two, second, "second");
    server->Close();
    ExpectClosedFailure(server);
}

TEST_F(WinPipeServerTest, CloseFromAnotherThreadEndsABlockedAccept) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    EXPECT_TRUE(server->IsOpen());
    // Should Close not end the wait, a client does, and the test fails instead of hanging.
    Watchdog watchdog([&] { io::CreateMessagePipe(Name()); });
    std::atomic<bool> started{false};
    // Written by the worker and read only after Finish, so a plain string is enough.
    std::string failure;
    Worker acceptor([&] {
        started = true;
        try {
            server->Accept();
            failure = "Accept returned a connection";
        } catch (const base::EskIllegalState& error) {
            failure = Text(error);
        }
    });
    // Two steps are needed: the flag shows that the worker runs, the next line that it is blocked.
    // A Close before that would only meet the check for a closed server and not end a wait.
    ASSERT_TRUE(WaitFor(started));
    ASSERT_TRUE(WaitUntilBlocked(1));
    server->Close();
    ASSERT_TRUE(acceptor.Finish());
    // Tells the two ways out of the wait apart: had the watchdog's client ended it, the worker
    // would have noted "Accept returned a connection".
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_EQ(failure, "IEskPipeServer already closed");
    EXPECT_FALSE(server->IsOpen());
}

TEST_F(WinPipeServerTest, ClosedServerRefusesAcceptAndClientsAndClosesTwice) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    server->Close();
    EXPECT_FALSE(server->IsOpen());
    ExpectClosedFailure(server);
    // A second Close must neither raise nor change the state, which the repeated Accept check
    // confirms.
    EXPECT_NO_THROW(server->Close());
    ExpectClosedFailure(server);
    // Its instance is gone: nobody serves the name any more.
    try {
        io::CreateStreamPipe(Name(), 3);
        ADD_FAILURE() << "a client connected to a closed server";
    } catch (const io::EskFileNotFound& error) {
        // Code 2 means that the name does not exist; an instance that was merely taken would give
        // 231, as in the busy test below.
        EXPECT_EQ(error.Code(), 2);
    }
}

TEST_F(WinPipeServerTest, SecondClientIsBusyUntilAcceptHasStartedTheNextInstance) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    io::IEskNamedPipe* first = io::CreateMessagePipe(Name());
    const auto start = std::chrono::steady_clock::now();
    try {
        // The server's only instance is taken by the first client, and no Accept has yet started
        // another.
        io::CreateMessagePipe(Name());
        ADD_FAILURE() << "a second client found a free instance";
    } catch (const system::EskSysError& error) {
        EXPECT_EQ(error.Code(), 231);
        EXPECT_EQ(Text(error), Expected("CreateFile('" + Path() + "')", 231));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << "the open waited";
    // Hands over the first client and starts the next instance, without which the open on the next
    // line would fail with 231 again.
    io::IEskNamedPipe* firstAccepted = Accept(server);
    io::IEskNamedPipe* second = io::CreateMessagePipe(Name());
    io::IEskNamedPipe* secondAccepted = Accept(server);
    ExpectConnected(first, firstAccepted, "first");
    ExpectConnected(second, secondAccepted, "second");
}

TEST_F(WinPipeServerTest, ClientThatLeftBeforeAcceptGivesAnEndedPipe) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
    client->Close();
    io::IEskNamedPipe* accepted = Accept(server);
    accepted->SetTimeout(kPipeTimeout);
    char buffer[8];
    // A read of 0 bytes is the end of the pipe: the early departure shows up on the connection,
    // not as a failure of Accept.
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(server->IsOpen());
}

TEST_F(WinPipeServerTest, ConnectionsOutliveTheReleasedServer) {
    io::IEskNamedPipe* client = nullptr;
    io::IEskNamedPipe* accepted = nullptr;
    {
        // The end of this block releases the server, while the two pipes survive through the
        // references taken inside it.
        ThreadPool inner;
        io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
        client = Retain(io::CreateMessagePipe(Name()));
        accepted = Retain(Accept(server));
        // A count of 1 shows that neither Accept nor the connection holds on to the server. With a
        // further reference it would outlive the block, and the check after it would prove
        // nothing.
        EXPECT_EQ(server->RefCount(), 1) << "only the inner pool holds the server";
    }
    AutoRelease(client);
    AutoRelease(accepted);
    ExpectConnected(client, accepted, "afterwards");
}

TEST_F(WinPipeServerTest, InstanceThatCannotBeCreatedFailsTheServer) {
    // Here the first instance fails, so the constructing call itself raises and no server exists.
    // The first row expects "CreateNamedPipeW('not-a-pipe-name') failed <123: ...>".
    const struct {
        std::string path;
        DWORD code;
        const char* why;
        const char* wineDeparture;
    } rows[] = {
        {"not-a-pipe-name", 123, "a name outside the pipe namespace", nullptr},
        {"\\\\.\\pipe\\", 123, "the prefix alone", esktest::wine::kPrefixAloneIsInvalidHandle},
    };
    const char* skipped = nullptr;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Only the row that departs is passed over, and the skip is reported after the loop, so
        // the other row is still checked under Wine.
        if (row.wineDeparture != nullptr && esktest::RunningUnderWine()) {
            skipped = row.wineDeparture;
            continue;
        }
        try {
            io::CreateStreamServer(String(row.path), 4096, 4096);
            ADD_FAILURE() << "the server was made";
        } catch (const system::EskSysError& error) {
            EXPECT_EQ(error.Code(), static_cast<int32_t>(row.code));
            EXPECT_EQ(Text(error), Expected("CreateNamedPipeW('" + row.path + "')", row.code));
        }
    }
    if (skipped != nullptr) {
        GTEST_SKIP() << "Wine: " << skipped;
    }
}

TEST_F(WinPipeServerTest, NextInstanceFailingAfterTheHandOverKeepsTheConnectionAndRecovers) {
    // A first instance made here allows two instances of the name in all: the server's first
    // instance is the second, and the one Accept starts after its hand-over would be a third.
    const std::u16string units = Utf16(Path());
    const auto* name = reinterpret_cast<const WCHAR*>(units.c_str());
    // Windows takes the limit of 2 from the first instance of a name.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes this call fail if the name already has one, so the limit
    // in force is certain to be this one.
    HANDLE limiter = CreateNamedPipeW(
        name, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0xFFFFFFFF, nullptr);
    ASSERT_NE(limiter, INVALID_HANDLE_VALUE);
    // The first client takes the instance made here, the only one so far.
    io::IEskNamedPipe* limiterClient = io::CreateStreamPipe(Name(), 3);
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    // The limiter's instance is already taken by its own client, so this open can only reach the
    // server's.
    io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
    io::IEskNamedPipe* accepted = Accept(server);
    ASSERT_NE(accepted, nullptr) << "the client that came is handed over";
    ExpectConnected(client, accepted, "kept");
    // While the limit holds, each Accept says why it cannot go on, and the server stays open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Accept(server);
            ADD_FAILURE() << "Accept returned although no instance could be made";
        } catch (const system::EskSysError& error) {
            EXPECT_EQ(error.Code(), 231);
            // The code equals that of a client finding every instance busy; the call named in the
            // text shows that making an instance failed here, not opening one.
            EXPECT_EQ(Text(error), Expected("CreateNamedPipeW('" + Path() + "')", 231));
        }
        EXPECT_TRUE(server->IsOpen());
    }
    // Frees one of the two places: only the accepted connection's instance is left, so the server
    // can make one again.
    limiterClient->Close();
    CloseHandle(limiter);
    ExpectRecovery(server, Name(), WhenMissing::kFail);
    // Neither the failed attempts nor the recovery may disturb the connection handed out before
    // them.
    ExpectConnected(client, accepted, "still");
    server->Close();
    EXPECT_FALSE(server->IsOpen());
    ExpectClosedFailure(server);
}

}  // namespace
