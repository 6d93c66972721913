// The named pipe connection through the platform's pipes: transfers, boundaries, time-outs,
// closing, and a server and a client in two processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "PipeFixture.h"
#include "WaitProbe.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/util/Format.h"
#include "tests/support/Platform.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

using WinNamedPipeTest = PipeFixture;

// The system error `call` raises: code and message.
struct SysFailure {
    // -1 and an empty message remain when nothing was raised, so the comparisons that follow in a
    // test fail as well.
    int32_t code = -1;
    std::string message;
};

// Runs the call and turns the EskSysError it must raise into plain values. Other exception types
// are not caught and end the test. A call that returns normally adds a failure, and the test goes
// on.
template <class Call>
SysFailure CatchSysError(Call call) {
    SysFailure failure;
    try {
        call();
        ADD_FAILURE() << "no system error was raised";
    } catch (const system::EskSysError& error) {
        failure.code = error.Code();
        failure.message = Text(error);
    }
    return failure;
}

// Expected("ReadFile", 234) gives "ReadFile() failed <234: ...>", with the system's words for the
// code taken from SystemText, so the tests do not spell them out themselves.
std::string Expected(const std::string& call, DWORD code) {
    return call + "() failed <" + std::to_string(code) + ": " + SystemText(code) + ">";
}

TEST_F(WinNamedPipeTest, MessagesKeepTheirBoundariesBothWays) {
    Connection connection = Connect(true);
    const struct {
        io::IEskNamedPipe* writer;
        io::IEskNamedPipe* reader;
        const char* why;
    } rows[] = {
        {connection.accepted, connection.client, "server to client"},
        {connection.client, connection.accepted, "client to server"},
    };
    std::vector<char> buffer(kLargestMessage + 16);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The writes run on a thread of their own because a write may have to wait until the
        // reader has taken the data; on the test's thread nobody would then be reading.
        Worker writer([&] {
            for (size_t size : kMessageSizes) {
                const std::string message = Message(size);
                EXPECT_EQ(row.writer->Write(message.data(), size), static_cast<int32_t>(size));
            }
        });
        for (size_t size : kMessageSizes) {
            SCOPED_TRACE(size);
            // The buffer is larger than every message: only the boundaries end a read.
            const int32_t got = row.reader->Read(buffer.data(), buffer.size());
            ASSERT_EQ(got, static_cast<int32_t>(size));
            EXPECT_TRUE(std::string(buffer.data(), size) == Message(size));
        }
        // The worker uses row by reference and must have ended before the loop moves on to the
        // next row.
        ASSERT_TRUE(writer.Finish());
        EXPECT_EQ(writer.Failure(), "");
    }
}

TEST_F(WinNamedPipeTest, ShortReadRaisesMoreDataAndTheRestFollows) {
    Connection connection = Connect(true);
    ASSERT_EQ(connection.accepted->Write("0123456789", 10), 10);
    char buffer[16] = {};
    // With room for 4 of the 10 bytes the read fails with ERROR_MORE_DATA, 234, but still delivers
    // "0123". The other 6 bytes stay in the pipe as the rest of the same message, and the next
    // read takes them without an error.
    SysFailure failure = CatchSysError([&] { connection.client->Read(buffer, 4); });
    EXPECT_EQ(failure.code, 234);
    EXPECT_EQ(failure.message, Expected("ReadFile", 234));
    EXPECT_EQ(std::string(buffer, 4), "0123") << "the buffer holds the first part";
    ASSERT_EQ(connection.client->Read(buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
}

// Available counts what has arrived as PeekNamedPipe does: the bytes of a stream, those of the
// messages without their framing, the rest of a message whose first part a read took, and what
// a peer left behind when it closed.
// `reader` is the client end, `writer` the accepted server end.
void CheckAvailable(io::IEskNamedPipe* reader, io::IEskNamedPipe* writer, bool message) {
    // With nothing sent and the peer still there, Available must return 0 without waiting.
    EXPECT_EQ(reader->Available(), 0u) << "nothing has arrived";
    ASSERT_EQ(writer->Write("abc", 3), 3);
    ASSERT_EQ(writer->Write("", 0), 0);
    ASSERT_EQ(writer->Write("defgh", 5), 5);
    // 3 + 0 + 5 bytes: the empty message adds nothing, so the total does not reveal how many
    // messages are waiting.
    EXPECT_EQ(reader->Available(), 8u);
    char buffer[16] = {};
    // Both kinds lose 2 of the 8 bytes here. On a message pipe the read cuts "abc" short and so
    // raises, on a byte stream it simply returns 2.
    if (message) {
        EXPECT_EQ(CatchSysError([&] { reader->Read(buffer, 2); }).code, 234);
    } else {
        ASSERT_EQ(reader->Read(buffer, 2), 2);
    }
    EXPECT_EQ(reader->Available(), 6u) << "what a read took is no longer counted";
    if (message) {
        // The first read takes the "c" left of the first message, the second the empty message.
        // That leaves the 5 bytes of "defgh".
        ASSERT_EQ(reader->Read(buffer, sizeof buffer), 1);
        ASSERT_EQ(reader->Read(buffer, sizeof buffer), 0) << "the empty message";
        EXPECT_EQ(reader->Available(), 5u);
    }
    ASSERT_EQ(writer->Write("xyz", 3), 3);
    writer->Close();
    // The message reader has 5 bytes left and gets 3 more, which makes 8. The stream reader
    // skipped the block above, still has its "c" and so has 6 + 3 = 9.
    const uint32_t left = message ? 8u : 9u;
    EXPECT_EQ(reader->Available(), left) << "what the peer sent before it closed";
    std::string rest;
    // A 0 ends the loop. The one empty message has already been read by then, so the 0 can only be
    // the end of the pipe.
    for (int32_t got = 0; (got = reader->Read(buffer, sizeof buffer)) > 0;) {
        rest.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(rest, message ? "defghxyz" : "cdefghxyz");
    EXPECT_EQ(reader->Available(), 0u) << "the peer has gone and every byte is read";
}

TEST_F(WinNamedPipeTest, AvailableCountsWhatHasArrivedOnAByteStream) {
    Connection connection = Connect(false);
    CheckAvailable(connection.client, connection.accepted, false);
}

TEST_F(WinNamedPipeTest, AvailableCountsWhatHasArrivedOnAMessagePipe) {
    Connection connection = Connect(true);
    CheckAvailable(connection.client, connection.accepted, true);
}

TEST_F(WinNamedPipeTest, StreamPipeDeliversBytesAcrossWrites) {
    Connection connection = Connect(false);
    ASSERT_EQ(connection.accepted->Write("abc", 3), 3);
    ASSERT_EQ(connection.accepted->Write("defg", 4), 4);
    char buffer[16] = {};
    // Both writes have completed, so one read takes the bytes of both.
    ASSERT_EQ(connection.client->Read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "abcdefg");
    // And a short buffer takes only part of a write; the rest follows.
    ASSERT_EQ(connection.client->Write("hijkl", 5), 5);
    // Unlike on a message pipe, a buffer that is too short is no error on a stream: the read
    // returns 2, and the other 3 bytes wait for the next.
    ASSERT_EQ(connection.accepted->Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "hi");
    ASSERT_EQ(connection.accepted->Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "jkl");
}

TEST_F(WinNamedPipeTest, CountsBeyondThirtyOneBitsTransferWhatIsThere) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kWholeReadCountMustBeWritable);
    // Only the bytes that are there are touched, so a small buffer may stand for a huge count.
    // It lies on the heap: a stack address plus 2 GiB may leave the address space, which the
    // kernel refuses before it copies anything.
    const struct {
        bool message;
        uint64_t count;
        const char* why;
    } rows[] = {
        {false, uint64_t{1} << 32,
         "the low 32 bits are 0: a read of nothing would look like the end"},
        {true, (uint64_t{1} << 32) + 2, "the low 32 bits are 2: the message would be cut short"},
        {false, uint64_t{1} << 31, "a count above 2^31 - 1 would come back negative"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Connection connection = Connect(row.message);
        ASSERT_EQ(connection.accepted->Write("hello", 5), 5);
        std::vector<char> buffer(16);
        // All rows must return 5. Cutting the count to its low 32 bits would ask for 0 bytes in
        // the first row and 2 in the second.
        EXPECT_EQ(connection.client->Read(buffer.data(), row.count), 5);
        EXPECT_EQ(std::string(buffer.data(), 5), "hello");
        // The name is free again for the next row, whose server may be of the other type.
        connection.server->Close();
        connection.accepted->Close();
        connection.client->Close();
    }
}

TEST_F(WinNamedPipeTest, IdleReadTimesOutClosesThePipeAndLaterCallsFail) {
    Connection connection = Connect(true);
    io::IEskNamedPipe* pipe = connection.client;
    pipe->SetTimeout(0.25);
    // Should the time-out not end the read, closing the peer does, and the test fails instead
    // of hanging.
    Watchdog watchdog([&] { connection.accepted->Close(); });
    char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    try {
        pipe->Read(buffer, sizeof buffer);
        ADD_FAILURE() << "the idle read returned";
    } catch (const io::EskTimeOut& timeOut) {
        EXPECT_EQ(Text(timeOut), "Pipe operation timed out");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit is 250 ms. The lower bound leaves 50 ms for the coarseness of the clocks, while a
    // read that returns at once still fails.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, kBound);
    // A watchdog that has fired means that the peer's close ended the read, not the limit.
    EXPECT_FALSE(watchdog.Fired());
    // The time-out closes the pipe, so the handle is gone and the calls below have nothing to work
    // on.
    EXPECT_EQ(pipe->Handle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(pipe->HasEnded()) << "a timed-out read failed; it did not find the end";

    // Each row pairs a call on the closed pipe with the system function that its message must
    // name. Both buffer sizes are read through GetNamedPipeInfo. The code is 6,
    // ERROR_INVALID_HANDLE, throughout.
    const struct {
        std::function<void()> call;
        const char* name;
    } rows[] = {
        {[&] { pipe->Read(buffer, sizeof buffer); }, "ReadFile"},
        {[&] { pipe->Write("x", 1); }, "WriteFile"},
        {[&] { pipe->OutBufferSize(); }, "GetNamedPipeInfo"},
        {[&] { pipe->InBufferSize(); }, "GetNamedPipeInfo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SysFailure failure = CatchSysError(row.call);
        EXPECT_EQ(failure.code, 6);
        EXPECT_EQ(failure.message, Expected(row.name, 6));
    }
    // What does not touch the handle still works.
    EXPECT_NO_THROW(pipe->Close());
    // The limit and the name are still reported after the close.
    EXPECT_EQ(pipe->GetTimeout(), 0.25);
    EXPECT_EQ(Text(pipe->GetName()), Path());
    // The peer sees its end broken.
    EXPECT_EQ(connection.accepted->Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(connection.accepted->HasEnded());
}

TEST_F(WinNamedPipeTest, ALimitUnderAMillisecondTimesOutAtOnce) {
    Connection connection = Connect(true);
    // 0.0004 s is 0.4 ms, which truncates to 0 ms. That has to remain a wait of no length,
    // although a limit of exactly 0 seconds means no limit at all, so the two cases must be told
    // apart before the conversion.
    connection.client->SetTimeout(0.0004);
    Watchdog watchdog([&] { connection.accepted->Close(); });
    char buffer[16];
    try {
        connection.client->Read(buffer, sizeof buffer);
        ADD_FAILURE() << "the idle read returned";
    } catch (const io::EskTimeOut& timeOut) {
        EXPECT_EQ(Text(timeOut), "Pipe operation timed out");
    }
    EXPECT_FALSE(watchdog.Fired()) << "it waited as if without limit";
    EXPECT_EQ(connection.client->Handle(), INVALID_HANDLE_VALUE);
}

TEST_F(WinNamedPipeTest, WriteThatThePeerDoesNotTakeTimesOut) {
    Connection connection = Connect(false);
    connection.client->SetTimeout(0.25);
    Watchdog watchdog([&] { connection.accepted->Close(); });
    // Far more than any pipe buffer holds, and the peer does not read.
    const std::string bulk(64 * 1024 * 1024, 'w');
    try {
        // The write can complete in part at most, so the limit has to end it, and the pipe is
        // closed as after a read that timed out.
        connection.client->Write(bulk.data(), bulk.size());
        ADD_FAILURE() << "the write completed without a reader";
    } catch (const io::EskTimeOut& timeOut) {
        EXPECT_EQ(Text(timeOut), "Pipe operation timed out");
    }
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_EQ(connection.client->Handle(), INVALID_HANDLE_VALUE);
}

TEST_F(WinNamedPipeTest, ReadWithoutTimeoutWaitsForData) {
    Connection connection = Connect(true);
    // 0 removes the limit, so the arrival of data is what has to end the read.
    connection.client->SetTimeout(0);
    std::atomic<bool> written{false};
    Worker writer([&] {
        // The writer holds back until the reading thread is blocked, so the read really waits
        // instead of finding the data ready.
        ASSERT_TRUE(WaitUntilBlocked(1));
        // Set before the write: a read that returned because of the data then finds the flag set,
        // and one that returned early does not.
        written = true;
        connection.accepted->Write("late", 4);
    });
    char buffer[16];
    ASSERT_EQ(connection.client->Read(buffer, sizeof buffer), 4);
    EXPECT_TRUE(written.load()) << "the read returned before the data was written";
    EXPECT_EQ(std::string(buffer, 4), "late");
    ASSERT_TRUE(writer.Finish());
}

TEST_F(WinNamedPipeTest, PeerCloseReadsAsEndAndFailsWrites) {
    for (bool message : {true, false}) {
        SCOPED_TRACE(message ? "message pipe" : "stream pipe");
        // Each pass takes a name of its own, so the second server, of the other pipe type, does
        // not meet instances of the first.
        path_ = PipePath(UniqueSuffix(message ? "peer-close-message" : "peer-close-stream"));
        Connection connection = Connect(message);
        ASSERT_EQ(connection.accepted->Write("last", 4), 4);
        connection.accepted->Close();
        char buffer[16];
        // What was written before the close still arrives, then the end.
        ASSERT_EQ(connection.client->Read(buffer, sizeof buffer), 4);
        // The peer has already closed, but the end counts as found only once a read has run into
        // it, not while data is still being delivered.
        EXPECT_FALSE(connection.client->HasEnded());
        EXPECT_EQ(connection.client->Read(buffer, sizeof buffer), 0);
        EXPECT_TRUE(connection.client->HasEnded());
        SysFailure failure = CatchSysError([&] { connection.client->Write("x", 1); });
        // Windows may report a write to a departed peer as ERROR_NO_DATA, 232, or as
        // ERROR_BROKEN_PIPE, 109. Either is accepted, and the message must match the one that
        // came.
        EXPECT_TRUE(failure.code == 232 || failure.code == 109) << failure.code;
        EXPECT_EQ(failure.message, Expected("WriteFile", static_cast<DWORD>(failure.code)));
    }
}

TEST_F(WinNamedPipeTest, CloseFromAnotherThreadEndsABlockedRead) {
    Connection connection = Connect(true);
    connection.client->SetTimeout(0);
    // Should Close not end the read, a message does, and the test fails instead of hanging.
    Watchdog watchdog([&] { connection.accepted->Write("unblock", 7); });
    std::atomic<bool> started{false};
    // Starts at -1, which no successful read returns, so the 0 checked below must come from the
    // read.
    int32_t got = -1;
    Worker reader([&] {
        char buffer[16];
        started = true;
        got = connection.client->Read(buffer, sizeof buffer);
    });
    ASSERT_TRUE(WaitFor(started));
    // started shows that the thread runs, not that its read is waiting. A close that came earlier
    // would meet a read on a closed pipe, which fails with code 6 instead of ending as 0.
    ASSERT_TRUE(WaitUntilBlocked(1));
    connection.client->Close();
    ASSERT_TRUE(reader.Finish());
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_EQ(reader.Failure(), "");
    EXPECT_EQ(got, 0) << "the ended read reports the broken pipe as the end";
    EXPECT_TRUE(connection.client->HasEnded()) << "a read cut by this end's close found the end";
}

// An empty message and the end both read as 0; only HasEnded tells them apart, and once the
// end is found it stays found.
TEST_F(WinNamedPipeTest, AnEmptyMessageIsNotTheEnd) {
    Connection connection = Connect(true);
    EXPECT_FALSE(connection.client->HasEnded()) << "a new pipe";
    // The message is written before the close, so the reader gets it first and the end after it.
    // All three reads below return 0, and HasEnded goes from false to true with the second.
    ASSERT_EQ(connection.accepted->Write("", 0), 0);
    connection.accepted->Close();
    char buffer[16];
    EXPECT_EQ(connection.client->Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(connection.client->HasEnded()) << "the empty message";
    EXPECT_EQ(connection.client->Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(connection.client->HasEnded()) << "the peer's close";
    EXPECT_EQ(connection.client->Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(connection.client->HasEnded()) << "a read after the end";
    // The flag belongs to one end of the connection and is set by that end's reads; closing does
    // not set it.
    EXPECT_FALSE(connection.accepted->HasEnded()) << "the end that closed read nothing";
}

TEST_F(WinNamedPipeTest, OneReadAndOneWriteRunAtOnce) {
    Connection connection = Connect(true);
    std::string reply;
    Worker reader([&] {
        char buffer[16];
        int32_t got = connection.client->Read(buffer, sizeof buffer);
        // assign takes an unsigned length, so a negative count would turn into a huge one.
        reply.assign(buffer, got > 0 ? got : 0);
    });
    ASSERT_TRUE(WaitUntilBlocked(1));
    // The write runs while the read waits, each on its own event.
    ASSERT_EQ(connection.client->Write("ping", 4), 4);
    char buffer[16];
    ASSERT_EQ(connection.accepted->Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(connection.accepted->Write("pong", 4), 4);
    // reply belongs to the worker until it has finished, so it is read after this.
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(reader.Failure(), "");
    EXPECT_EQ(reply, "pong");
}

TEST_F(WinNamedPipeTest, TimeoutSetWhileAReadWaits) {
    // The Java side may set a timeout from one thread while another reads; under the thread
    // sanitizer a plain field shows up here as a data race.
    Connection connection = Connect(true);
    connection.client->SetTimeout(0);
    std::string reply;
    Worker reader([&] {
        char buffer[16];
        int32_t got = connection.client->Read(buffer, sizeof buffer);
        reply.assign(buffer, got > 0 ? got : 0);
    });
    ASSERT_TRUE(WaitUntilBlocked(1));
    // Comes while the read is blocked. The test requires that the new value can be read back and
    // that the waiting read still delivers its data; it does not check whether that read takes on
    // the new limit.
    connection.client->SetTimeout(5.0);
    EXPECT_EQ(connection.client->GetTimeout(), 5.0);
    ASSERT_EQ(connection.accepted->Write("ping", 4), 4);
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(reader.Failure(), "");
    EXPECT_EQ(reply, "ping");
}

TEST_F(WinNamedPipeTest, TimeoutIsCheckedAndKept) {
    Connection connection = Connect(true);
    io::IEskNamedPipe* pipe = connection.client;
    EXPECT_EQ(connection.accepted->GetTimeout(), kPipeTimeout);
    // A second client of the same name, opened as a stream pipe and used just to see the limit
    // that a new pipe starts with.
    io::IEskNamedPipe* fresh = io::CreateStreamPipe(Name(), 3);
    EXPECT_EQ(fresh->GetTimeout(), 0.0) << "a new channel waits without limit";
    pipe->SetTimeout(1.5);
    try {
        pipe->SetTimeout(-0.5);
        ADD_FAILURE() << "a negative timeout was taken";
    } catch (const base::EskIllegalArgument& error) {
        EXPECT_EQ(Text(error), "timeout < 0");
    }
    // The refused -0.5 must leave the earlier value in place, so the check has to come before the
    // store.
    EXPECT_EQ(pipe->GetTimeout(), 1.5);
    pipe->SetTimeout(0);
    EXPECT_EQ(pipe->GetTimeout(), 0.0);
    pipe->SetTimeout(1.001);
    // The seconds are kept as given. The wait itself is cut to 1000 ms, but that rounding must not
    // show here.
    EXPECT_EQ(pipe->GetTimeout(), 1.001) << "the value is stored unchanged";
}

TEST_F(WinNamedPipeTest, TimeoutBecomesMilliseconds) {
    // 0.25 x 1000 gives 250, and the fraction of a product is dropped, not rounded. INFINITE
    // stands for 0, for products above 2147483647 and for NaN. The range has to be checked before
    // the conversion, since converting a double that does not fit an integer type is undefined,
    // and NaN compares false with every limit.
    const struct {
        double seconds;
        DWORD expected;
        const char* why;
    } rows[] = {
        {0.0, INFINITE, "0 waits without limit"},
        {0.25, 250, "a quarter second"},
        {1.001, 1000, "1.001 x 1000.0 lies just below 1001 and is truncated"},
        {0.0004, 0, "below a millisecond truncates to a poll"},
        {2147483.0, 2147483000u, "below the limit"},
        {2147483.647, 2147483647u, "the product rounds to the limit itself"},
        {2147484.0, INFINITE, "above 2147483647 ms (about 24.8 days)"},
        {1e300, INFINITE, "far above the limit"},
        {std::numeric_limits<double>::infinity(), INFINITE, "infinity"},
        {std::numeric_limits<double>::quiet_NaN(), INFINITE, "NaN waits without limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(io::WinNamedPipe::WaitMilliseconds(row.seconds), row.expected);
    }
}

TEST_F(WinNamedPipeTest, ChannelsNameAndHandle) {
    Connection connection = Connect(true);
    for (io::IEskNamedPipe* pipe : {connection.client, connection.accepted}) {
        // One object serves as both directions: the out channel and the in channel are the pipe
        // itself.
        EXPECT_EQ(pipe->OutChannel(), static_cast<io::IEskChannel*>(pipe));
        EXPECT_EQ(pipe->InChannel(), static_cast<io::IEskChannel*>(pipe));
        EXPECT_EQ(Text(pipe->GetName()), Path());
        EXPECT_NE(pipe->Handle(), INVALID_HANDLE_VALUE);
        EXPECT_NE(pipe->Handle(), nullptr);
        EXPECT_NO_THROW(pipe->Flush());
    }
    EXPECT_NE(connection.client->Handle(), connection.accepted->Handle());
    Ref<data::UTF16String> description = util::FormatString("%@", connection.client);
    const std::string text = Text(description.Get());
    EXPECT_EQ(text.rfind("<eskfoundation::io::WinNamedPipe 0X", 0), 0u) << text;
    // The address changes from run to run, so the prefix and the length are checked: 16 digits
    // stand between "0X" and ">".
    EXPECT_EQ(text.size(), std::string("<eskfoundation::io::WinNamedPipe 0X>").size() + 16);
    connection.client->Close();
    EXPECT_EQ(connection.client->Handle(), INVALID_HANDLE_VALUE);
    // Closing a second time must do nothing and raise nothing.
    EXPECT_NO_THROW(connection.client->Close());
}

TEST_F(WinNamedPipeTest, OpeningANameNobodyServesFailsAtOnce) {
    const struct {
        std::string path;
        // 2 is ERROR_FILE_NOT_FOUND and 3 is ERROR_PATH_NOT_FOUND. Both must arrive as
        // EskFileNotFound, which keeps the code.
        DWORD code;
        const char* why;
    } rows[] = {
        {Path(), 2, "no instance of the name exists"},
        {"no-such-folder\\not-a-pipe-path", 3,
         "a name outside the pipe namespace, in a folder that does not exist"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Both ways to open a client must fail alike, with the path in the message exactly as it
        // was passed in.
        for (bool message : {true, false}) {
            try {
                if (message) {
                    io::CreateMessagePipe(String(row.path));
                } else {
                    io::CreateStreamPipe(String(row.path), 3);
                }
                ADD_FAILURE() << "the open succeeded";
            } catch (const io::EskFileNotFound& error) {
                EXPECT_EQ(error.Code(), static_cast<int32_t>(row.code));
                EXPECT_EQ(Text(error), "CreateFile('" + row.path + "') failed <" +
                                           std::to_string(row.code) + ": " + SystemText(row.code) +
                                           ">");
            }
        }
    }
}

TEST_F(WinNamedPipeTest, PipesAreTheirOwnRunTimeTypes) {
    Connection connection = Connect(true);
    // Held as IEskType, the objects no longer show their type to the compiler, so Cast has to find
    // out at run time what they are.
    IEskType* pipe = connection.client;
    IEskType* server = connection.server;
    // Compared with a static_cast because a pointer to another base of the same object may hold a
    // different address.
    EXPECT_EQ(Cast<io::IEskChannel>(pipe), static_cast<io::IEskChannel*>(connection.client));
    EXPECT_NE(Cast<io::IEskTimeoutChannel>(pipe), nullptr);
    EXPECT_EQ(Cast<io::IEskNamedPipe>(pipe), connection.client);
    EXPECT_EQ(Cast<io::IEskPipeServer>(server), connection.server);
    EXPECT_NE(Cast<io::IEskChannelServer>(server), nullptr);
    // The pipe is no server and the server is no channel. The message names the concrete class of
    // the object first, then the interface that was asked for.
    const struct {
        std::function<void()> cast;
        const char* expected;
    } rows[] = {
        {[&] { Cast<io::IEskNamedPipe>(server); },
         "Cannot cast <eskfoundation::io::WinPipeServer> to <eskfoundation::io::IEskNamedPipe>"},
        {[&] { Cast<io::IEskChannel>(server); },
         "Cannot cast <eskfoundation::io::WinPipeServer> to <eskfoundation::io::IEskChannel>"},
        {[&] { Cast<io::IEskPipeServer>(pipe); },
         "Cannot cast <eskfoundation::io::WinNamedPipe> to <eskfoundation::io::IEskPipeServer>"},
        {[&] { Cast<io::IEskChannelServer>(pipe); },
         "Cannot cast <eskfoundation::io::WinNamedPipe> to "
         "<eskfoundation::io::IEskChannelServer>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        try {
            row.cast();
            ADD_FAILURE() << "the cast succeeded";
        } catch (const base::EskBadCast& error) {
            EXPECT_EQ(Text(error), row.expected);
        }
    }
}

// Runs the peer program with `mode` for the test's pipe and returns its exit status (0 when it
// exited with 0); the peer ends itself after 30 seconds whatever happens.
int RunPeer(const char* mode, const std::string& suffix) {
    // The quotes keep a program path with spaces together as one word of the command line.
    const std::string command = std::string("\"") + ESK_PIPE_PEER + "\" " + mode + " " + suffix;
    // Blocks until the peer has ended, which is why the tests call it on a thread of its own.
    return std::system(command.c_str());
}

class TwoProcessTest : public ::testing::Test {
protected:
    ThreadPool pool_;
    // Declared before path_, which is built from it. The peer is given the suffix, the tests here
    // use the path.
    std::string suffix_ = UniqueSuffix("two-process");
    std::string path_ = PipePath(suffix_);
};

TEST_F(TwoProcessTest, ClientHereServerInAnotherProcess) {
    int status = -1;
    // status is written by this thread and read after the join, so it needs no lock.
    std::thread peer([&] { status = RunPeer("echo-server", suffix_); });
    io::IEskNamedPipe* pipe = nullptr;
    const auto end = std::chrono::steady_clock::now() + kBound;
    // The peer needs time to start and make its server. Until then the open raises EskFileNotFound
    // and is tried again every 5 ms up to the bound; any other exception ends the test.
    while (pipe == nullptr && std::chrono::steady_clock::now() < end) {
        try {
            pipe = io::CreateMessagePipe(String(path_));
        } catch (const io::EskFileNotFound&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_NE(pipe, nullptr) << "the peer's server did not appear";
    pipe->SetTimeout(kPipeTimeout);
    std::vector<char> buffer(kLargestMessage + 16);
    for (size_t size : kMessageSizes) {
        SCOPED_TRACE(size);
        const std::string message = Message(size);
        // Message and echo alternate, so one message at a time is under way and a mismatch belongs
        // to the size named in the trace.
        ASSERT_EQ(pipe->Write(message.data(), size), static_cast<int32_t>(size));
        ASSERT_EQ(pipe->Read(buffer.data(), buffer.size()), static_cast<int32_t>(size));
        EXPECT_TRUE(std::string(buffer.data(), size) == message);
    }
    // Closed before the join, so that a peer still reading finds the end instead of waiting.
    pipe->Close();
    peer.join();
    EXPECT_EQ(status, 0) << "the peer saw a message cut, glued or changed";
}

TEST_F(TwoProcessTest, ServerHereClientInAnotherProcess) {
    // The server is there before the peer is started, so the peer's client has a name to open from
    // the beginning.
    io::IEskPipeServer* server = io::CreateMessageServer(String(path_), 65536, 65536);
    int status = -1;
    std::thread peer([&] { status = RunPeer("echo-client", suffix_); });
    io::IEskNamedPipe* pipe = PipeFixture::Accept(server);
    pipe->SetTimeout(kPipeTimeout);
    std::vector<char> buffer(kLargestMessage + 16);
    for (size_t size : kMessageSizes) {
        SCOPED_TRACE(size);
        // The roles are reversed: the peer sends first. Both programs have to produce the same
        // content for a size, which is why the text is compared with Message(size).
        const int32_t got = pipe->Read(buffer.data(), buffer.size());
        ASSERT_EQ(got, static_cast<int32_t>(size));
        EXPECT_TRUE(std::string(buffer.data(), size) == Message(size));
        // Sends back what arrived, not a new Message(size), so the peer's check covers both
        // directions.
        ASSERT_EQ(pipe->Write(buffer.data(), size), got);
    }
    EXPECT_EQ(pipe->Read(buffer.data(), buffer.size()), 0) << "the peer closed its end";
    peer.join();
    EXPECT_EQ(status, 0) << "the peer saw an echo cut, glued or changed";
}

TEST_F(TwoProcessTest, PeerProcessThatEndsWithoutClosingReadsAsEnd) {
    io::IEskPipeServer* server = io::CreateMessageServer(String(path_), 65536, 65536);
    int status = -1;
    std::thread peer([&] { status = RunPeer("exit-client", suffix_); });
    io::IEskNamedPipe* pipe = PipeFixture::Accept(server);
    pipe->SetTimeout(kPipeTimeout);
    char buffer[16];
    // The 3 bytes of "bye" must still arrive even if the peer has already ended by the time of the
    // read.
    ASSERT_EQ(pipe->Read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "bye");
    // Windows closes the handles of a process that ends, so its disappearance reads like an
    // ordinary close: 0, and no exception.
    EXPECT_EQ(pipe->Read(buffer, sizeof buffer), 0);
    peer.join();
    EXPECT_EQ(status, 0);
}

}  // namespace
