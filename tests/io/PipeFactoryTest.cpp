// The factory functions: argument checks and the settings that tell message from stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/Platform.h"
#include "PipeFixture.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

using PipeFactoryTest = PipeFixture;

// Any exception other than EskNullPtr leaves the loop uncaught and fails the test, so the
// remaining rows then do not run.
TEST_F(PipeFactoryTest, NullNameRaisesNullPtrWithAnEmptyMessage) {
    const struct {
        // Each lambda drops the factory's result, so that calls with different signatures and
        // return types fit one void() type.
        std::function<void()> create;
        const char* why;
    } rows[] = {
        {[] { io::CreateMessagePipe(nullptr); }, "message pipe"},
        {[] { io::CreateStreamPipe(nullptr, 3); }, "stream pipe"},
        {[] { io::CreateMessageServer(nullptr, 0, 0); }, "message server"},
        {[] { io::CreateStreamServer(nullptr, 0, 0); }, "stream server"},
        {[] { io::CreateStreamServer(nullptr, -1, -1); }, "the name is tested before the sizes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        try {
            row.create();
            ADD_FAILURE() << "nothing was raised";
        } catch (const base::EskNullPtr& error) {
            // An ASSERT, because the next line dereferences the message.
            ASSERT_NE(error.Message(), nullptr);
            EXPECT_EQ(error.Message()->Length(), 0);
        }
    }
}

// The row with both sizes at -1 fixes the order of the checks: the message must name the send size
// although the receive size is just as wrong.
TEST_F(PipeFactoryTest, StreamServerChecksItsSizesSendSizeFirst) {
    // The last row is the smallest int32_t, written as -2147483647 - 1 because the literal
    // 2147483648 does not fit an int.
    const struct {
        int32_t send;
        int32_t recv;
        const char* expected;
    } rows[] = {
        {-1, -1, "sendBufferSize < 0"},
        {-1, 0, "sendBufferSize < 0"},
        {0, -1, "recvBufferSize < 0"},
        {4096, -2147483647 - 1, "recvBufferSize < 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        try {
            // Every row uses the same path, so the one check after the loop covers whatever any of
            // them might have left open.
            io::CreateStreamServer(Name(), row.send, row.recv);
            ADD_FAILURE() << "the server was made";
        } catch (const base::EskIllegalArgument& error) {
            EXPECT_EQ(Text(error), row.expected);
        }
    }
    // Nothing was left behind: the name is still free for a first instance.
    EXPECT_NO_THROW(io::CreateMessageServer(Name(), 0, 0));
}

TEST_F(PipeFactoryTest, ServerSizesReachEveryInstanceAndNegativeMessageSizesPassUnchanged) {
    // The out and in columns hold the sizes as unsigned values: -1 wraps to 2^32 - 1 = 0xFFFFFFFF
    // and -2 to 0xFFFFFFFE.
    const struct {
        bool message;
        int32_t send;
        int32_t recv;
        uint32_t out;
        uint32_t in;
        const char* why;
    } rows[] = {
        {false, 4096, 8192, 4096, 8192, "the send size is the outgoing buffer"},
        {true, 1000, 3000, 1000, 3000, "the same for a message server"},
        {true, -1, -2, 0xFFFFFFFFu, 0xFFFFFFFEu, "a message server does not check its sizes"},
        {false, 0, 0, 0, 0, "zero sizes are allowed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Name() builds its string from path_, so this moves the row's server and clients to a
        // fresh name. Servers of earlier rows live in the fixture's pool until the test ends and
        // still hold theirs.
        path_ = PipePath(UniqueSuffix("sizes"));
        io::IEskPipeServer* server = row.message
                                         ? io::CreateMessageServer(Name(), row.send, row.recv)
                                         : io::CreateStreamServer(Name(), row.send, row.recv);
        // The first connection stays open during the second round, so the second client needs
        // another instance. That one has the right sizes only if the server kept them after making
        // the first.
        for (int instance = 0; instance < 2; ++instance) {
            SCOPED_TRACE(instance);
            // The client opens before Accept on the same thread, which works because a new server
            // already has an instance waiting. The other order would block in Accept until the
            // watchdog closed the server.
            io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
            io::IEskNamedPipe* accepted = Accept(server);
            EXPECT_EQ(accepted->OutBufferSize(), row.out);
            EXPECT_EQ(accepted->InBufferSize(), row.in);
            // Both ends report what the first instance was made with.
            EXPECT_EQ(client->OutBufferSize(), row.out);
            EXPECT_EQ(client->InBufferSize(), row.in);
        }
    }
}

TEST_F(PipeFactoryTest, ServersMakeMessageOrBytePipes) {
    for (bool message : {true, false}) {
        SCOPED_TRACE(message ? "message server" : "stream server");
        path_ = PipePath(UniqueSuffix("modes"));
        Connection connection = Connect(message);
        DWORD flags = 0;
        // The flags tell the type the pipe was created with, not the read mode that an end has set
        // for itself.
        ASSERT_TRUE(GetNamedPipeInfo(static_cast<HANDLE>(connection.accepted->Handle()), &flags,
                                     nullptr, nullptr, nullptr));
        EXPECT_EQ(flags & PIPE_SERVER_END, PIPE_SERVER_END);
        // PIPE_TYPE_BYTE is 0, so a byte pipe shows only by the missing message bit.
        EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, message ? PIPE_TYPE_MESSAGE : 0u);
    }
}

// Both clients talk to one message server, so any difference between their reads comes from the
// read mode of the client end alone.
TEST_F(PipeFactoryTest, MessagePipeReadsWholeMessagesAndStreamPipeReadsBytes) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    io::IEskNamedPipe* messageClient = io::CreateMessagePipe(Name());
    io::IEskNamedPipe* forMessages = Accept(server);
    // Each open is followed by its own Accept, which pairs the ends: messageClient with
    // forMessages, streamClient with forBytes. Opening both clients first would leave the pairing
    // to chance.
    io::IEskNamedPipe* streamClient = io::CreateStreamPipe(Name(), 3);
    io::IEskNamedPipe* forBytes = Accept(server);
    for (io::IEskNamedPipe* pipe : {messageClient, forMessages, streamClient, forBytes}) {
        pipe->SetTimeout(kPipeTimeout);
    }
    // Both messages must be waiting before the first read, or the stream client's read could
    // return "ab" alone. The 4096-byte buffers take the four bytes without a reader, so one thread
    // can write first and read later.
    for (io::IEskNamedPipe* writer : {forMessages, forBytes}) {
        ASSERT_EQ(writer->Write("ab", 2), 2);
        ASSERT_EQ(writer->Write("cd", 2), 2);
    }
    // Larger than both messages together, so a read that returns 2 was stopped by the message
    // boundary and not by a full buffer.
    char buffer[8];
    // Message read mode, set after opening: one message per read.
    ASSERT_EQ(messageClient->Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    ASSERT_EQ(messageClient->Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "cd");
    // Byte read mode, as opened: a read runs across the message boundary.
    ASSERT_EQ(streamClient->Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The server end of a message server reads messages.
    ASSERT_EQ(streamClient->Write("ef", 2), 2);
    // Each write is a message of its own because the pipe is of message type; the client's byte
    // read mode affects only what it reads.
    ASSERT_EQ(streamClient->Write("gh", 2), 2);
    // "gh" is already waiting too, yet the read must stop after "ef".
    ASSERT_EQ(forBytes->Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
}

TEST_F(PipeFactoryTest, SecondMessageServerOnANameFailsButASecondStreamServerDoesNot) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kSecondFirstInstance);
    // The result is not kept, but the fixture's pool holds the server open, so the name stays
    // taken for the second call.
    io::CreateMessageServer(Name(), 4096, 4096);
    try {
        io::CreateMessageServer(Name(), 4096, 4096);
        ADD_FAILURE() << "a second message server was made";
    } catch (const system::EskAccessDenied& error) {
        // 5 is ERROR_ACCESS_DENIED. The text expected for it below is asked from the system, so
        // the check does not depend on the display language.
        EXPECT_EQ(error.Code(), 5);
        EXPECT_EQ(Text(error),
                  "CreateNamedPipeW('" + Path() + "') failed <5: " + SystemText(5) + ">");
    }
    // The message server from above still holds the old name, so the stream servers need another.
    path_ = PipePath(UniqueSuffix("second-stream"));
    io::IEskPipeServer* first = io::CreateStreamServer(Name(), 4096, 4096);
    // Declared outside the assertion, since ASSERT_NO_THROW runs its statement in a block of its
    // own and the pointer is used afterwards.
    io::IEskPipeServer* second = nullptr;
    ASSERT_NO_THROW(second = io::CreateStreamServer(Name(), 4096, 4096));
    // Both listen: two clients find a free instance each.
    io::IEskNamedPipe* one = io::CreateStreamPipe(Name(), 3);
    // No Accept runs between the two opens, so with a single listening instance this one would
    // fail as busy.
    io::IEskNamedPipe* two = io::CreateStreamPipe(Name(), 3);
    EXPECT_NE(one->Handle(), two->Handle());
    EXPECT_TRUE(first->IsOpen());
    EXPECT_TRUE(second->IsOpen());
}

// Opening the pipe succeeds; the factory fails in its second step, when it switches the new client
// end to message read mode.
TEST_F(PipeFactoryTest, MessagePipeOnAByteServerFailsToSetItsReadMode) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    {
        // Without this inner pool the client end would stay open until the fixture's pool ends,
        // and the last read would wait for data instead of seeing the end.
        ThreadPool inner;
        try {
            io::CreateMessagePipe(Name());
            ADD_FAILURE() << "message read mode was set on a byte pipe";
        } catch (const system::EskSysError& error) {
            // 87 is ERROR_INVALID_PARAMETER: a pipe of byte type cannot be read in message mode.
            EXPECT_EQ(error.Code(), 87);
            EXPECT_EQ(Text(error), "SetNamedPipeHandleState() failed <87: " + SystemText(87) + ">");
        }
    }
    // The opened client end went with the pool: the server's connection reads the end.
    io::IEskNamedPipe* accepted = Accept(server);
    accepted->SetTimeout(kPipeTimeout);
    char buffer[8];
    // Zero means end of stream. Accept still hands over the connection although its client was
    // gone before the call.
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer), 0);
}

TEST_F(PipeFactoryTest, ResultsAreAutoreleased) {
    io::IEskPipeServer* server = io::CreateMessageServer(Name(), 4096, 4096);
    io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
    io::IEskNamedPipe* accepted = Accept(server);
    // No Accept is needed for this client: opening takes only a free instance, and the server has
    // one again after handing over the first.
    io::IEskNamedPipe* stream = io::CreateStreamPipe(Name(), 3);
    // The pool holds the only reference of each.
    EXPECT_EQ(server->RefCount(), 1);
    EXPECT_EQ(client->RefCount(), 1);
    // This also shows that the Cast in the fixture's Accept adds no reference; an extra one would
    // outlive the pool.
    EXPECT_EQ(accepted->RefCount(), 1);
    EXPECT_EQ(stream->RefCount(), 1);
}

}  // namespace
