// The framing reader alone, over a socketpair: what a peer writes is exactly the bytes here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FailingNew.h"
#include "MessageReader.h"

namespace {

// Feeds standin::MessageReader chosen bytes through a Unix stream socket and checks the result,
// the count and the data of each read. Frame builds a message as the reader expects it, a 4-byte
// length with the lowest byte first and then the payload, and tests cut or join frames to stop a
// stream at an exact byte. SocketPair owns both ends, which do not block, so a read that lacks
// bytes comes back with ERROR_IO_PENDING instead of hanging. The reader keeps unread bytes and its
// place in a message between calls, so each case has a new pair and a new reader.
std::string Frame(const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    // Each cast keeps the low 8 bits: a size of 300 gives the bytes 44, 1, 0, 0. The list of
    // characters keeps zero bytes, where a C string would end at the first.
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return out + payload;
}

struct SocketPair {
    int reader = -1;
    int writer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        reader = fds[0];
        writer = fds[1];
    }
    ~SocketPair() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
    void Send(const std::string& bytes) const {
        // The socket does not block, so all the bytes must fit into its buffer in one call. A
        // failed assertion here ends only Send, not the test that called it.
        ASSERT_EQ(send(writer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriter() {
        close(writer);
        // Marks the end as closed, so that the destructor does not close the same descriptor
        // number again.
        writer = -1;
    }
};

// One Read call and what it must give. `data` is what that call stored, also when it ends as
// pending or with a broken pipe.
struct Step {
    DWORD length;
    bool messageMode;
    DWORD result;
    std::string data;
};

TEST(MessageReaderTest, ReadsAgainstAStream) {
    const std::string big(40000, 'b');
    // A cut at 7 bytes leaves the 4 of the header and "abc", which is handed over even though the
    // read still waits for "def". In message mode, "hello" read in twos gives "he" and "ll" with
    // ERROR_MORE_DATA, then "o" with ERROR_SUCCESS.
    const struct {
        std::vector<std::string> sent;
        bool closeAfter;
        std::vector<Step> steps;
        const char* why;
    } rows[] = {
        {{Frame("hello")}, false, {{16, true, ERROR_SUCCESS, "hello"}}, "one whole message"},
        {{Frame("hello")},
         false,
         {{2, true, ERROR_MORE_DATA, "he"},
          {2, true, ERROR_MORE_DATA, "ll"},
          {2, true, ERROR_SUCCESS, "o"}},
         "a short buffer takes the message in parts"},
        {{Frame(""), Frame("x")},
         false,
         {{8, true, ERROR_SUCCESS, ""}, {8, true, ERROR_SUCCESS, "x"}},
         "an empty message is a read of 0 bytes"},
        {{Frame("ab"), Frame("cd")},
         false,
         {{8, false, ERROR_SUCCESS, "abcd"}, {8, false, ERROR_IO_PENDING, ""}},
         "byte read mode crosses message boundaries"},
        {{Frame("abc").substr(0, 2)}, false, {{8, true, ERROR_IO_PENDING, ""}}, "half a header"},
        {{Frame("abcdef").substr(0, 7)},
         false,
         {{8, true, ERROR_IO_PENDING, "abc"}},
         "a message waits for its last bytes"},
        {{Frame("abcdef").substr(0, 7)},
         true,
         {{8, true, ERROR_BROKEN_PIPE, "abc"}},
         "a message cut short by the end of the stream"},
        {{}, true, {{8, true, ERROR_BROKEN_PIPE, ""}}, "the end of an empty stream"},
        {{Frame("tail")},
         true,
         {{8, false, ERROR_SUCCESS, "tail"}, {8, false, ERROR_BROKEN_PIPE, ""}},
         "what was sent before the end is read first"},
        {{Frame(big)}, false, {{40000, true, ERROR_SUCCESS, big}}, "a long payload read directly"},
        {{std::string("\xff\xff\xff\xff", 4) + "xy"},
         true,
         {{2, true, ERROR_MORE_DATA, "xy"}, {2, true, ERROR_BROKEN_PIPE, ""}},
         "a length far beyond what follows is cut short, not trusted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        SocketPair pair;
        standin::MessageReader reader;
        for (const std::string& bytes : row.sent) pair.Send(bytes);
        // Closed only after everything was sent: bytes already in the socket can still be read
        // before the end of the stream shows.
        if (row.closeAfter) pair.CloseWriter();
        // The steps share one reader, as later ones depend on what earlier ones left behind.
        for (const Step& step : row.steps) {
            std::vector<char> buffer(step.length);
            DWORD done = 0;
            EXPECT_EQ(reader.Read(pair.reader, buffer.data(), step.length, done, step.messageMode),
                      step.result);
            EXPECT_EQ(std::string(buffer.data(), done), step.data);
        }
    }
}

TEST(MessageReaderTest, APendingReadGoesOnWhereItStopped) {
    SocketPair pair;
    standin::MessageReader reader;
    const std::string frame = Frame("0123456789");
    // Six bytes are the 4 of the header and "01", hence the count of 2 below.
    pair.Send(frame.substr(0, 6));
    char buffer[16];
    DWORD done = 0;
    EXPECT_EQ(reader.Read(pair.reader, buffer, sizeof buffer, done, true), ERROR_IO_PENDING);
    EXPECT_EQ(done, 2u);
    pair.Send(frame.substr(6));
    // `done` and the buffer are passed on unchanged: the reader goes on storing after the 2 bytes
    // already counted. Setting `done` back to 0 would lose its place.
    EXPECT_EQ(reader.Read(pair.reader, buffer, sizeof buffer, done, true), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, done), "0123456789");
}

TEST(MessageReaderTest, AReadThatWaitsWithNothingTakenHoldsNoReadAhead) {
    const struct {
        std::string sent;
        // The buffer lengths of the reads made in turn. With "hello" the first read takes the
        // message and the second finds nothing, which is the state being tested.
        std::vector<DWORD> reads;
        bool holds;
        const char* why;
    } rows[] = {
        {"", {16}, false, "nothing has come"},
        {Frame("hello"), {16, 16}, false, "the message was read and the next read waits"},
        {Frame("hello").substr(0, 2), {16}, true, "half a header is kept"},
        {Frame("ab") + Frame("cd"), {16}, true, "the second message is kept"},
        {Frame("0123456789").substr(0, 6), {16}, true, "a read waits part way through a message"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        SocketPair pair;
        standin::MessageReader reader;
        EXPECT_FALSE(reader.HoldsReadAhead());
        if (!row.sent.empty()) pair.Send(row.sent);
        for (const DWORD length : row.reads) {
            std::vector<char> buffer(length);
            DWORD done = 0;
            // The result is ignored, as only what the reader still holds afterwards matters here.
            reader.Read(pair.reader, buffer.data(), length, done, true);
        }
        EXPECT_EQ(reader.HoldsReadAhead(), row.holds);
    }
}

TEST(MessageReaderTest, APeekOfAnEmptyStreamHoldsNoReadAhead) {
    SocketPair pair;
    standin::MessageReader reader;
    // Starts at 1 so that the 0 expected for an empty stream must come from Peek.
    DWORD total = 1;
    DWORD left = 1;
    EXPECT_EQ(reader.Peek(pair.reader, total, left), ERROR_SUCCESS);
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(reader.HoldsReadAhead());
    pair.Send(Frame("abc"));
    EXPECT_EQ(reader.Peek(pair.reader, total, left), ERROR_SUCCESS);
    // The total counts the payload alone, without the 4 bytes of the header.
    EXPECT_EQ(total, 3u);
    // The peek has taken bytes out of the socket, so the reader must keep them for the next read.
    EXPECT_TRUE(reader.HoldsReadAhead());
}

TEST(MessageReaderTest, AReadWithoutMemoryForTheReadAheadTakesNothing) {
    if (!failingnew::kFailingNewAvailable) {
        GTEST_SKIP() << "operator new is the thread sanitizer's own here and cannot be failed";
    }
    SocketPair pair;
    standin::MessageReader reader;
    pair.Send(Frame("whole"));
    char buffer[16];
    DWORD done = 0;
    // Armed right before the read, because building the frame may allocate on this thread too and
    // would use up the failure.
    failingnew::FailNthNew(1);
    EXPECT_EQ(reader.Read(pair.reader, buffer, sizeof buffer, done, true), ERROR_NOT_ENOUGH_MEMORY);
    failingnew::FailNthNew(0);
    EXPECT_EQ(done, 0u);
    // The same message must still come whole, which shows that the failed read lost none of its
    // bytes.
    EXPECT_EQ(reader.Read(pair.reader, buffer, sizeof buffer, done, true), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, done), "whole");
}

}  // namespace
