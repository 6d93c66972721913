// I/O completion ports over pipe handles, through the Win32 calls alone: the same cases run on
// Windows (Wine) and on the stand-in, where the thread that waits on the port carries the
// pending operations forward.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "tests/support/Platform.h"

namespace {

using pipetest::Message;
using pipetest::PipePath;
using pipetest::UniqueSuffix;
using pipetest::Utf16;

// Every wait on a port in these tests: a broken build fails instead of hanging.
constexpr DWORD kWait = 10000;

// One packet as GetQueuedCompletionStatus gives it.
struct Taken {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD count = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
};

Taken Take(HANDLE port, DWORD milliseconds = kWait) {
    Taken taken;
    SetLastError(0);
    taken.ok =
        GetQueuedCompletionStatus(port, &taken.count, &taken.key, &taken.overlapped, milliseconds);
    taken.error = taken.ok ? ERROR_SUCCESS : GetLastError();
    return taken;
}

// Nothing more is queued on `port`.
void ExpectNoPacket(HANDLE port) {
    const Taken taken = Take(port, 0);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.error, WAIT_TIMEOUT);
    EXPECT_EQ(taken.overlapped, nullptr);
}

// A server instance (overlapped) and its connected client (synchronous calls), each closed with
// the fixture unless the test closes it first.
struct Pair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;

    ~Pair() {
        Close(server);
        Close(client);
    }
    static void Close(HANDLE& handle) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
};

std::u16string NewPath(const char* what) { return Utf16(PipePath(UniqueSuffix(what))); }

HANDLE NewServer(const std::u16string& path, bool message) {
    const DWORD mode = message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
    return CreateNamedPipeW(reinterpret_cast<LPCWSTR>(path.c_str()),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

HANDLE NewClient(const std::u16string& path, bool message) {
    HANDLE client =
        CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE && message) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    }
    return client;
}

// A connected pair whose server end belongs to `port` with `key`.
void Connect(Pair& pair, HANDLE port, ULONG_PTR key, bool message) {
    const std::u16string path = NewPath("port");
    pair.server = NewServer(path, message);
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE) << GetLastError();
    pair.client = NewClient(path, message);
    ASSERT_NE(pair.client, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED connect{};
    ASSERT_FALSE(ConnectNamedPipe(pair.server, &connect));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    ASSERT_EQ(CreateIoCompletionPort(pair.server, port, key, 0), port) << GetLastError();
}

void WriteAll(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        << GetLastError();
    ASSERT_EQ(written, bytes.size());
}

std::string ReadSome(HANDLE file, DWORD most) {
    std::string bytes(most, '\0');
    DWORD got = 0;
    if (!ReadFile(file, bytes.data(), most, &got, nullptr) && GetLastError() != ERROR_MORE_DATA) {
        ADD_FAILURE() << "ReadFile failed " << GetLastError();
        return {};
    }
    bytes.resize(got);
    return bytes;
}

// A thread joined when the scope ends, also when an assertion leaves it early; every wait the
// thread makes is bounded, or ended by `wake`.
class Joined {
public:
    template <typename F>
    explicit Joined(F body, HANDLE wake = nullptr) : wake_(wake), thread_(std::move(body)) {}
    ~Joined() { Join(); }
    void Join() {
        if (thread_.joinable()) {
            if (wake_ != nullptr && std::uncaught_exceptions() == 0 && !joinedOnce_) {
                PostQueuedCompletionStatus(wake_, 0, 0, nullptr);
            }
            thread_.join();
        }
    }
    // The thread ends by itself: no packet is posted to end it.
    void Done() { joinedOnce_ = true; }

private:
    HANDLE wake_;
    bool joinedOnce_ = false;
    std::thread thread_;
};

class CompletionPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (port_ != nullptr) {
            CloseHandle(port_);
        }
    }
    HANDLE port_ = nullptr;
};

TEST_F(CompletionPortTest, PostedPacketsComeOutInOrderWithTheirValues) {
    OVERLAPPED records[3]{};
    for (DWORD i = 0; i < 3; ++i) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, 10 + i, 100 + i, &records[i]));
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 7, 0, nullptr));
    OVERLAPPED_ENTRY entries[8]{};
    ULONG removed = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, entries, 8, &removed, kWait, FALSE));
    ASSERT_EQ(removed, 4u);
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].lpCompletionKey, 100 + i);
        EXPECT_EQ(entries[i].lpOverlapped, &records[i]);
        EXPECT_EQ(entries[i].dwNumberOfBytesTransferred, 10 + i);
    }
    // A packet without a record is a success like any other posted one.
    EXPECT_EQ(entries[3].lpOverlapped, nullptr);
    EXPECT_EQ(entries[3].dwNumberOfBytesTransferred, 7u);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port_, entries, 8, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(CompletionPortTest, AHandleBelongsToOnePort) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 1, false));
    HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateIoCompletionPort(pair.server, other, 2, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(CreateIoCompletionPort(pair.server, port_, 3, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(other);
    // Still the first port's, with its first key.
    char byte = 0;
    OVERLAPPED read{};
    ASSERT_FALSE(ReadFile(pair.server, &byte, 1, nullptr, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, "x"));
    const Taken taken = Take(port_);
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(taken.key, 1u);
    EXPECT_EQ(taken.overlapped, &read);
    EXPECT_EQ(byte, 'x');
}

// Operations left pending complete through one packet each, carried out while a thread waits
// on the port: a read that waits for its bytes, a message longer than the read's buffer, a
// write too long for the pipe to take at once, and a connect that waits for its client.
struct PendingCase {
    const char* name;
    bool message;
    size_t readSize;     // The server's read buffer (0: the case writes instead).
    size_t peerMessage;  // What the client writes (or, for a write, reads back).
};

const PendingCase kPendingCases[] = {
    {"byte read", false, 64, 10},
    {"message read", true, 64, 10},
    {"message longer than the buffer", true, 4, 10},
    {"byte write of 4 MiB", false, 0, 4 * 1024 * 1024},
    {"message write of 4 MiB", true, 0, 4 * 1024 * 1024},
};

TEST_F(CompletionPortTest, PendingOperationsCompleteThroughOnePacket) {
    for (const PendingCase& c : kPendingCases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 42, c.message));
        const std::string bytes = Message(c.peerMessage);
        std::string buffer(c.readSize > 0 ? c.readSize : bytes.size(), '\0');
        OVERLAPPED record{};
        // The thread that waits on the port is where the stand-in moves the bytes; the client
        // meanwhile makes its synchronous call.
        Taken taken;
        Joined waiter([&] { taken = Take(port_); });
        if (c.readSize > 0) {
            ASSERT_FALSE(ReadFile(pair.server, buffer.data(), static_cast<DWORD>(c.readSize),
                                  nullptr, &record));
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            WriteAll(pair.client, bytes);
        } else {
            const BOOL done = WriteFile(pair.server, bytes.data(), static_cast<DWORD>(bytes.size()),
                                        nullptr, &record);
            ASSERT_FALSE(done);
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            std::string got;
            while (got.size() < bytes.size()) {
                const std::string part = ReadSome(pair.client, 1 << 20);
                if (part.empty()) break;
                got += part;
            }
            EXPECT_TRUE(got == bytes) << "the client read " << got.size() << " bytes";
        }
        waiter.Join();
        EXPECT_EQ(taken.key, 42u);
        EXPECT_EQ(taken.overlapped, &record);
        const bool longer = c.readSize > 0 && c.readSize < bytes.size();
        if (longer) {
            EXPECT_FALSE(taken.ok);
            EXPECT_EQ(taken.error, static_cast<DWORD>(ERROR_MORE_DATA));
            EXPECT_EQ(taken.count, c.readSize);
        } else {
            EXPECT_TRUE(taken.ok) << taken.error;
            EXPECT_EQ(taken.count, bytes.size());
        }
        if (c.readSize > 0) {
            EXPECT_EQ(buffer.substr(0, taken.count), bytes.substr(0, taken.count));
        }
        DWORD count = 0;
        EXPECT_EQ(GetOverlappedResult(pair.server, &record, &count, FALSE), taken.ok);
        EXPECT_EQ(count, taken.count);
        if (longer) {
            // The rest of the message comes to the next read, which completes inside its call
            // with a packet of its own.
            std::string rest(64, '\0');
            OVERLAPPED next{};
            DWORD got = 0;
            ASSERT_TRUE(ReadFile(pair.server, rest.data(), 64, &got, &next)) << GetLastError();
            EXPECT_EQ(rest.substr(0, got), bytes.substr(c.readSize));
            const Taken second = Take(port_);
            EXPECT_TRUE(second.ok);
            EXPECT_EQ(second.overlapped, &next);
            EXPECT_EQ(second.count, got);
        }
        ExpectNoPacket(port_);
    }
}

// A read and a write pending on one end at once: the write's progress wakes the port first, and
// the read, still waiting, must keep its place for the bytes that come after.
TEST_F(CompletionPortTest, AReadAndAWritePendingOnOneEndEachReportOnce) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "message" : "byte");
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 6, message));
        char buffer[16] = {};
        OVERLAPPED read{};
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, nullptr, &read));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        const std::string bytes = Message(4 * 1024 * 1024);
        OVERLAPPED write{};
        ASSERT_FALSE(WriteFile(pair.server, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                               &write));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        Taken first;
        Taken second;
        {
            Joined waiter([&] {
                first = Take(port_);
                second = Take(port_);
            });
            std::string got;
            while (got.size() < bytes.size()) {
                const std::string part = ReadSome(pair.client, 1 << 20);
                if (part.empty()) break;
                got += part;
            }
            EXPECT_TRUE(got == bytes) << "the client read " << got.size() << " bytes";
            ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, "reply"));
        }
        // Each comes once, in either order.
        const Taken& ofWrite = first.overlapped == &write ? first : second;
        const Taken& ofRead = first.overlapped == &write ? second : first;
        EXPECT_EQ(ofWrite.overlapped, &write);
        EXPECT_TRUE(ofWrite.ok) << ofWrite.error;
        EXPECT_EQ(ofWrite.count, bytes.size());
        EXPECT_EQ(ofRead.overlapped, &read);
        EXPECT_TRUE(ofRead.ok) << ofRead.error;
        EXPECT_EQ(std::string(buffer, ofRead.count), "reply");
        ExpectNoPacket(port_);
    }
}

TEST_F(CompletionPortTest, AConnectThatWaitsForItsClientCompletesThroughAPacket) {
    const std::u16string path = NewPath("connect");
    Pair pair;
    pair.server = NewServer(path, false);
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(pair.server, port_, 9, 0), port_);
    OVERLAPPED connect{};
    ASSERT_FALSE(ConnectNamedPipe(pair.server, &connect));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    pair.client = NewClient(path, false);
    ASSERT_NE(pair.client, INVALID_HANDLE_VALUE) << GetLastError();
    const Taken taken = Take(port_);
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(taken.key, 9u);
    EXPECT_EQ(taken.overlapped, &connect);
    ExpectNoPacket(port_);
}

// A connect left pending ends through its packet once its client is there, also when a write of
// the server end comes first and so finds the pipe connected; the write's record, with the low
// bit of its event set, keeps its own completion from the port.
TEST_F(CompletionPortTest, AConnectLeftPendingReportsWhenAWriteFindsItsClientFirst) {
    const std::u16string path = NewPath("connect-write");
    Pair pair;
    pair.server = NewServer(path, false);
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(pair.server, port_, 9, 0), port_);
    OVERLAPPED connect{};
    ASSERT_FALSE(ConnectNamedPipe(pair.server, &connect));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    pair.client = NewClient(path, false);
    ASSERT_NE(pair.client, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    OVERLAPPED write{};
    write.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    DWORD written = 0;
    const BOOL wrote = WriteFile(pair.server, "hi", 2, &written, &write);
    const DWORD writeError = wrote ? ERROR_SUCCESS : GetLastError();
    EXPECT_TRUE(wrote || writeError == ERROR_IO_PENDING) << writeError;
    EXPECT_TRUE(GetOverlappedResult(pair.server, &write, &written, TRUE)) << GetLastError();
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(ReadSome(pair.client, 2), "hi");
    const Taken taken = Take(port_);
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(taken.key, 9u);
    EXPECT_EQ(taken.overlapped, &connect);
    ExpectNoPacket(port_);
    CloseHandle(event);
}

// A client that came before ConnectNamedPipe makes the call fail with ERROR_PIPE_CONNECTED, a
// good connection that the call reports alone: no packet follows.
TEST_F(CompletionPortTest, AConnectWhoseClientCameFirstQueuesNoPacket) {
    const std::u16string path = NewPath("connected");
    Pair pair;
    pair.server = NewServer(path, false);
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(pair.server, port_, 9, 0), port_);
    pair.client = NewClient(path, false);
    ASSERT_NE(pair.client, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED connect{};
    EXPECT_FALSE(ConnectNamedPipe(pair.server, &connect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    ExpectNoPacket(port_);
}

// An operation that completes inside its call queues its packet too, unless the handle skips
// them; a failure inside the call queues none, and the end of a message too long for the buffer
// is no failure to the port.
struct AtOnceCase {
    const char* name;
    bool message;
    bool skip;
    size_t readSize;
    bool packet;
};

const AtOnceCase kAtOnceCases[] = {
    {"read", false, false, 64, true},
    {"read, skipping", false, true, 64, false},
    {"message longer than the buffer", true, false, 4, true},
};

void CheckAtOnce(HANDLE port, const AtOnceCase& c) {
    {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair, port, 5, c.message));
        if (c.skip) {
            ASSERT_TRUE(SetFileCompletionNotificationModes(pair.server,
                                                           FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
        }
        const std::string bytes = Message(10);
        ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, bytes));
        // Until the bytes are there, whichever way the pipe takes them in.
        DWORD available = 0;
        const auto deadline = std::chrono::steady_clock::now() + pipetest::kBound;
        while (PeekNamedPipe(pair.server, nullptr, 0, nullptr, &available, nullptr) &&
               available == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::string buffer(c.readSize, '\0');
        OVERLAPPED record{};
        DWORD got = 0;
        const BOOL done =
            ReadFile(pair.server, buffer.data(), static_cast<DWORD>(c.readSize), &got, &record);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        const DWORD expected = c.readSize < bytes.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
        ASSERT_EQ(error, expected);
        // The count argument is only set by a call that succeeds; the record has it either way.
        const size_t moved = std::min(c.readSize, bytes.size());
        DWORD recorded = 0;
        GetOverlappedResult(pair.server, &record, &recorded, FALSE);
        EXPECT_EQ(recorded, moved);
        if (done) {
            EXPECT_EQ(got, moved);
        }
        EXPECT_EQ(buffer.substr(0, moved), bytes.substr(0, moved));
        if (c.packet) {
            const Taken taken = Take(port);
            EXPECT_EQ(taken.ok, done);
            EXPECT_EQ(taken.error, expected);
            EXPECT_EQ(taken.overlapped, &record);
            EXPECT_EQ(taken.count, moved);
        }
        ExpectNoPacket(port);
    }
}

TEST_F(CompletionPortTest, AnOperationThatCompletesInItsCall) {
    for (const AtOnceCase& c : kAtOnceCases) {
        ASSERT_NO_FATAL_FAILURE(CheckAtOnce(port_, c));
    }
    // A read on a pipe whose client has gone fails in its call, and no packet follows.
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 5, false));
    Pair::Close(pair.client);
    char byte = 0;
    OVERLAPPED record{};
    EXPECT_FALSE(ReadFile(pair.server, &byte, 1, nullptr, &record));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    ExpectNoPacket(port_);
}

// Two messages that arrive together, the first read after a read that had to wait: after a
// write of its own, the read of the second message still completes through the port.
TEST_F(CompletionPortTest, AReadAfterAWriteTakesAMessageThatCameWithTheOneBefore) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 7, true));
    char first[16] = {};
    OVERLAPPED firstRecord{};
    ASSERT_FALSE(ReadFile(pair.server, first, sizeof first, nullptr, &firstRecord));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    WriteAll(pair.client, "first");
    WriteAll(pair.client, "second");
    const Taken read = Take(port_);
    ASSERT_EQ(read.overlapped, &firstRecord);
    EXPECT_EQ(std::string(first, read.count), "first");
    OVERLAPPED writeRecord{};
    if (!WriteFile(pair.server, "reply", 5, nullptr, &writeRecord)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    const Taken written = Take(port_);
    ASSERT_EQ(written.overlapped, &writeRecord);
    char second[16] = {};
    OVERLAPPED secondRecord{};
    if (!ReadFile(pair.server, second, sizeof second, nullptr, &secondRecord)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    const Taken next = Take(port_);
    ASSERT_EQ(next.overlapped, &secondRecord) << next.error;
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(std::string(second, next.count), "second");
    ExpectNoPacket(port_);
}

TEST_F(CompletionPortTest, TheEndOfALongMessageReportsToThePortWhenSuccessesSkipIt) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kMoreDataSkipsThePort);
    CheckAtOnce(port_, {"message longer than the buffer, skipping", true, true, 4, true});
}

TEST_F(CompletionPortTest, TheLowBitOfTheEventKeepsTheCompletionFromThePort) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 1, false));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char buffer[16] = {};
    OVERLAPPED record{};
    record.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, nullptr, &record));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, "abc"));
    EXPECT_EQ(WaitForSingleObject(event, kWait), WAIT_OBJECT_0);
    DWORD got = 0;
    EXPECT_TRUE(GetOverlappedResult(pair.server, &record, &got, TRUE)) << GetLastError();
    EXPECT_EQ(std::string(buffer, got), "abc");
    ExpectNoPacket(port_);
    CloseHandle(event);
}

// A pending read whose event another thread waits for, while a thread waits on the port too:
// either may carry the read out, and the port gets its packet once.
TEST_F(CompletionPortTest, AReadWaitedForOnItsEventAndOnThePortReportsOnce) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "message" : "byte");
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 4, message));
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        char buffer[16] = {};
        OVERLAPPED record{};
        record.hEvent = event;
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, nullptr, &record));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        DWORD waited = WAIT_FAILED;
        Taken taken;
        {
            Joined onEvent([&] { waited = WaitForSingleObject(event, kWait); });
            Joined onPort([&] { taken = Take(port_); });
            ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, "both"));
        }
        EXPECT_EQ(waited, WAIT_OBJECT_0);
        EXPECT_TRUE(taken.ok) << taken.error;
        EXPECT_EQ(taken.overlapped, &record);
        EXPECT_EQ(std::string(buffer, taken.count), "both");
        ExpectNoPacket(port_);
        CloseHandle(event);
    }
}

// A pending operation ended by a cancel or by closing its own handle completes through its
// packet, once, with the error: its record and buffer are the system's until then.
struct EndCase {
    const char* name;
    bool close;
    DWORD error;
};

const EndCase kEndCases[] = {
    {"CancelIoEx", false, ERROR_OPERATION_ABORTED},
    {"CloseHandle", true, ERROR_BROKEN_PIPE},
};

TEST_F(CompletionPortTest, ACancelOrACloseCompletesThroughThePacket) {
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 3, true));
        char buffer[16];
        OVERLAPPED read{};
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, nullptr, &read));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        if (c.close) {
            Pair::Close(pair.server);
        } else {
            ASSERT_TRUE(CancelIoEx(pair.server, &read)) << GetLastError();
        }
        const Taken taken = Take(port_);
        EXPECT_FALSE(taken.ok);
        EXPECT_EQ(taken.error, c.error);
        EXPECT_EQ(taken.overlapped, &read);
        EXPECT_EQ(taken.count, 0u);
        EXPECT_EQ(taken.key, 3u);
        ExpectNoPacket(port_);
        if (!c.close) {
            // The pipe goes on: the next read gets the next message whole.
            ASSERT_NO_FATAL_FAILURE(WriteAll(pair.client, "after"));
            OVERLAPPED next{};
            DWORD got = 0;
            if (!ReadFile(pair.server, buffer, sizeof buffer, &got, &next)) {
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            }
            const Taken second = Take(port_);
            EXPECT_TRUE(second.ok) << second.error;
            EXPECT_EQ(std::string(buffer, second.count), "after");
        }
    }
}

// A cancel racing the bytes that would complete the read, with a thread waiting on the port
// all along: each read reports exactly once, and every byte written is read exactly once,
// by the read it raced or by the next one.
TEST_F(CompletionPortTest, ACancelRacingTheCompletionLosesNothingAndReportsOnce) {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(pair, port_, 8, false));
    ASSERT_TRUE(
        SetFileCompletionNotificationModes(pair.server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Taken> packets;
    bool stop = false;
    Joined waiter(
        [&] {
            for (;;) {
                const Taken taken = Take(port_);
                std::lock_guard<std::mutex> guard(lock);
                if (taken.overlapped == nullptr) {
                    stop = taken.ok;
                    if (!stop) packets.push_back(taken);
                    changed.notify_all();
                    return;
                }
                packets.push_back(taken);
                changed.notify_all();
            }
        },
        port_);
    const auto packetFor = [&](size_t index) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, pipetest::kBound, [&] { return packets.size() > index; });
        return packets.size() > index ? packets[index] : Taken{};
    };
    constexpr int kRounds = 200;
    size_t expectedPackets = 0;
    std::string received;
    std::string sent;
    for (int round = 0; round < kRounds; ++round) {
        char byte = 0;
        OVERLAPPED read{};
        DWORD got = 0;
        if (ReadFile(pair.server, &byte, 1, &got, &read)) {
            FAIL() << "round " << round << ": a read found a byte that no write had sent";
        }
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        const char value = static_cast<char>('A' + round % 26);
        std::thread canceller([&] { CancelIoEx(pair.server, &read); });
        WriteAll(pair.client, std::string(1, value));
        sent += value;
        canceller.join();
        const Taken taken = packetFor(expectedPackets++);
        ASSERT_EQ(taken.overlapped, &read) << "round " << round;
        if (taken.ok) {
            ASSERT_EQ(taken.count, 1u);
            received += byte;
            continue;
        }
        ASSERT_EQ(taken.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << round;
        ASSERT_EQ(taken.count, 0u);
        // The byte is the next read's.
        OVERLAPPED next{};
        char again = 0;
        if (ReadFile(pair.server, &again, 1, &got, &next)) {
            ASSERT_EQ(got, 1u);
        } else {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            const Taken second = packetFor(expectedPackets++);
            ASSERT_EQ(second.overlapped, &next);
            ASSERT_TRUE(second.ok) << second.error;
        }
        received += again;
    }
    waiter.Join();
    EXPECT_TRUE(stop) << "a packet came after the last read's";
    EXPECT_EQ(packets.size(), expectedPackets);
    EXPECT_EQ(received, sent);
}

// Several threads wait on one port for the reads of many pipes: every read completes once,
// with its own bytes, whichever thread takes it.
TEST_F(CompletionPortTest, ThreadsSharingAPortTakeEveryPacketOnce) {
    constexpr size_t kPipes = 64;
    constexpr int kThreads = 4;
    std::vector<Pair> pairs(kPipes);
    std::vector<OVERLAPPED> records(kPipes);
    std::vector<std::string> buffers(kPipes, std::string(32, '\0'));
    for (size_t i = 0; i < kPipes; ++i) {
        ASSERT_NO_FATAL_FAILURE(Connect(pairs[i], port_, i + 1, i % 2 == 1));
        records[i] = OVERLAPPED{};
        ASSERT_FALSE(ReadFile(pairs[i].server, buffers[i].data(), 32, nullptr, &records[i]));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    std::mutex lock;
    std::vector<Taken> packets;
    std::vector<std::unique_ptr<Joined>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<Joined>(
            [&] {
                for (;;) {
                    const Taken taken = Take(port_);
                    if (taken.overlapped == nullptr) {
                        return;
                    }
                    std::lock_guard<std::mutex> guard(lock);
                    packets.push_back(taken);
                }
            },
            port_));
    }
    for (size_t i = 0; i < kPipes; ++i) {
        WriteAll(pairs[i].client, "pipe " + std::to_string(i));
    }
    // Each thread ends at a posted packet without a record, once the reads' packets are in.
    const auto deadline = std::chrono::steady_clock::now() + pipetest::kBound;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (packets.size() >= kPipes) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the reads' packets did not all come";
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
        thread->Done();
    }
    for (auto& thread : threads) thread->Join();
    ASSERT_EQ(packets.size(), kPipes);
    std::vector<bool> seen(kPipes, false);
    for (const Taken& taken : packets) {
        ASSERT_TRUE(taken.ok) << taken.error;
        ASSERT_GE(taken.key, 1u);
        ASSERT_LE(taken.key, kPipes);
        const size_t i = taken.key - 1;
        EXPECT_FALSE(seen[i]) << "pipe " << i << " reported twice";
        seen[i] = true;
        EXPECT_EQ(taken.overlapped, &records[i]);
        EXPECT_EQ(buffers[i].substr(0, taken.count), "pipe " + std::to_string(i));
    }
}

}  // namespace
