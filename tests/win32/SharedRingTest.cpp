// The shared ring alone: its region, its framing, its hand-shake records, its waits, and a peer
// in another process that echoes, dies or breaks the ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "RingFraming.h"
#include "RingHandshake.h"
#include "RingWait.h"
#include "SharedRing.h"

extern char** environ;

namespace {

using namespace standin;

constexpr int kBoundMs = 20000;

struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// Two ends of one ring in this process: `creator` made it, `adopter` took it by the offer.
struct RingPair {
    SocketPair sockets;
    SharedRing creator;
    SharedRing adopter;
    explicit RingPair(uint32_t toAdopter = 4096, uint32_t toCreator = 4096) {
        EXPECT_EQ(creator.Create(toAdopter, toCreator), RingRefusal::kNone);
        EXPECT_TRUE(SendRingOffer(sockets.a, creator, toAdopter, toCreator));
        const ReceivedOffer offer = ReceiveRingOffer(sockets.b, adopter);
        EXPECT_EQ(offer.outcome, OfferOutcome::kTaken);
        creator.CloseDescriptor();
    }
};

std::string Frame(const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return out + payload;
}

std::string Pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
    return text;
}

TEST(SharedRingTest, CapacitiesFollowTheBufferSizes) {
    const struct {
        uint32_t asked;
        uint32_t capacity;
        const char* why;
    } rows[] = {
        {0, 64 * 1024, "no size asked: the default"},
        {1, 4096, "small sizes get the least capacity"},
        {4097, 8192, "a size is rounded up to a power of two"},
        {65536, 65536, "a power of two stays"},
        {0xFFFFFFFF, SharedRing::kMaxCapacity, "huge sizes get the most"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(SharedRing::CapacityFor(row.asked), row.capacity);
    }
}

// Bytes written in pieces of one size and read in pieces of another, many times round a small
// ring, arrive in order and whole, both ways.
TEST(SharedRingTest, BytesGoRoundTheRingInOrder) {
    const struct {
        size_t writePiece;
        size_t readPiece;
        const char* why;
    } rows[] = {
        {1, 1, "single bytes"},
        {4096, 4096, "a whole ring at a time"},
        {1000, 333, "pieces that straddle the end of the ring"},
        {7, 5000, "reads larger than what is there"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RingPair pair;
        for (SharedRing* from : {&pair.creator, &pair.adopter}) {
            SharedRing* to = from == &pair.creator ? &pair.adopter : &pair.creator;
            const std::string sent = Pattern(50000, static_cast<unsigned>(row.writePiece));
            std::string got;
            size_t written = 0;
            std::vector<char> buffer(row.readPiece);
            RingReader reader(false);
            while (got.size() < sent.size()) {
                written += from->Out().Write(sent.data() + written,
                                             std::min(row.writePiece, sent.size() - written));
                DWORD done = 0;
                const DWORD result = reader.Read(
                    to->In(), buffer.data(), static_cast<DWORD>(buffer.size()), done, false, false);
                ASSERT_TRUE(result == ERROR_SUCCESS || result == ERROR_IO_PENDING);
                got.append(buffer.data(), done);
            }
            EXPECT_EQ(got, sent);
            EXPECT_EQ(from->Fault(), RingFault::kNone);
            EXPECT_EQ(to->Fault(), RingFault::kNone);
        }
    }
}

TEST(SharedRingTest, AFullRingTakesNoMoreUntilRead) {
    RingPair pair;
    const std::string bytes = Pattern(5000, 1);
    EXPECT_EQ(pair.creator.Out().Write(bytes.data(), bytes.size()), 4096u);
    EXPECT_EQ(pair.creator.Out().Room(), 0u);
    EXPECT_EQ(pair.creator.Out().Write(bytes.data(), 1), 0u);
    char buffer[100];
    DWORD done = 0;
    RingReader reader(false);
    ASSERT_EQ(reader.Read(pair.adopter.In(), buffer, 100, done, false, false), ERROR_SUCCESS);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(pair.creator.Out().Room(), 100u);
}

// The framing gives the socket path's message reads: each step writes `send` (whole, through
// the writer) and then reads with a buffer of `length`.
TEST(SharedRingTest, MessagesKeepTheirBoundaries) {
    struct Step {
        std::string send;
        DWORD length;
        bool messageMode;
        DWORD result;
        std::string data;
    };
    const struct {
        std::vector<Step> steps;
        const char* why;
    } rows[] = {
        {{{"hello", 64, true, ERROR_SUCCESS, "hello"}, {"", 64, true, ERROR_IO_PENDING, ""}},
         "one message per read, then a wait"},
        {{{"abcdef", 4, true, ERROR_MORE_DATA, "abcd"}, {"", 4, true, ERROR_SUCCESS, "ef"}},
         "a short buffer gets the first part and ERROR_MORE_DATA, the rest follows"},
        {{{"", 8, true, ERROR_IO_PENDING, ""}}, "nothing sent: the read waits"},
        {{{"ab", 0, true, ERROR_MORE_DATA, ""}, {"", 8, true, ERROR_SUCCESS, "ab"}},
         "a read of nothing meets a message with more data"},
        {{{"one", 100, false, ERROR_SUCCESS, "one"}}, "byte read mode of a message pipe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RingPair pair;
        RingReader reader(true);
        RingWriter writer(true);
        for (const Step& step : row.steps) {
            // An empty `send` writes nothing (empty messages are read below).
            if (!step.send.empty()) {
                DWORD sent = 0;
                ASSERT_EQ(writer.Write(pair.creator.Out(), step.send.data(),
                                       static_cast<DWORD>(step.send.size()), sent),
                          ERROR_SUCCESS);
            }
            std::vector<char> buffer(step.length + 1);
            DWORD done = 0;
            EXPECT_EQ(reader.Read(pair.adopter.In(), buffer.data(), step.length, done,
                                  step.messageMode, false),
                      step.result);
            EXPECT_EQ(std::string(buffer.data(), done), step.data);
        }
    }
    // Messages in byte read mode run across their boundaries, empty ones included.
    RingPair pair;
    RingReader reader(true);
    RingWriter writer(true);
    for (const std::string message : {"ab", "", "cde"}) {
        DWORD sent = 0;
        ASSERT_EQ(writer.Write(pair.creator.Out(), message.data(),
                               static_cast<DWORD>(message.size()), sent),
                  ERROR_SUCCESS);
    }
    char buffer[16];
    DWORD done = 0;
    EXPECT_EQ(reader.Read(pair.adopter.In(), buffer, 16, done, false, false), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, done), "abcde");
    // An empty message is a read of no bytes in message read mode.
    DWORD sent = 0;
    ASSERT_EQ(writer.Write(pair.creator.Out(), "", 0, sent), ERROR_SUCCESS);
    done = 0;
    EXPECT_EQ(reader.Read(pair.adopter.In(), buffer, 16, done, true, false), ERROR_SUCCESS);
    EXPECT_EQ(done, 0u);
}

// A message many times the ring's size streams through it while the reader takes it.
TEST(SharedRingTest, AMessageLargerThanTheRingStreamsThrough) {
    RingPair pair;
    const std::string message = Pattern(100000, 9);
    RingWriter writer(true);
    RingReader reader(true);
    std::vector<char> buffer(message.size());
    DWORD sent = 0;
    DWORD done = 0;
    DWORD readResult = ERROR_IO_PENDING;
    int turns = 0;
    while (readResult == ERROR_IO_PENDING && turns++ < 1000) {
        const DWORD writeResult = writer.Write(pair.creator.Out(), message.data(),
                                               static_cast<DWORD>(message.size()), sent);
        ASSERT_TRUE(writeResult == ERROR_SUCCESS || writeResult == ERROR_IO_PENDING);
        readResult = reader.Read(pair.adopter.In(), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), done, true, false);
    }
    ASSERT_EQ(readResult, ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer.data(), done), message);
    DWORD total = 1, left = 1;
    EXPECT_EQ(reader.Peek(pair.adopter.In(), total, left, false), ERROR_SUCCESS);
    EXPECT_EQ(total, 0u);
}

TEST(SharedRingTest, PeekCountsAsPeekNamedPipeDoes) {
    RingPair pair;
    RingWriter writer(true);
    RingReader reader(true);
    for (const std::string message : {"abc", "", "defgh"}) {
        DWORD sent = 0;
        ASSERT_EQ(writer.Write(pair.creator.Out(), message.data(),
                               static_cast<DWORD>(message.size()), sent),
                  ERROR_SUCCESS);
    }
    DWORD total = 0, left = 0;
    EXPECT_EQ(reader.Peek(pair.adopter.In(), total, left, false), ERROR_SUCCESS);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(left, 3u);
    char buffer[2];
    DWORD done = 0;
    EXPECT_EQ(reader.Read(pair.adopter.In(), buffer, 2, done, true, false), ERROR_MORE_DATA);
    EXPECT_EQ(reader.Peek(pair.adopter.In(), total, left, false), ERROR_SUCCESS);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(left, 1u);
}

// A cancelled message read gives back what it took; the next read gets the whole message.
TEST(SharedRingTest, AGivenBackPartComesFirst) {
    RingPair pair;
    RingWriter writer(true);
    RingReader reader(true);
    const std::string message = Pattern(6000, 4);
    DWORD sent = 0;
    ASSERT_EQ(writer.Write(pair.creator.Out(), message.data(), 6000, sent), ERROR_IO_PENDING);
    std::vector<char> buffer(6000);
    DWORD done = 0;
    ASSERT_EQ(reader.Read(pair.adopter.In(), buffer.data(), 6000, done, true, false),
              ERROR_IO_PENDING);
    ASSERT_GT(done, 0u);
    reader.GiveBack(buffer.data(), done);
    ASSERT_EQ(writer.Write(pair.creator.Out(), message.data(), 6000, sent), ERROR_SUCCESS);
    std::vector<char> again(6000);
    DWORD got = 0;
    ASSERT_EQ(reader.Read(pair.adopter.In(), again.data(), 6000, got, true, false), ERROR_SUCCESS);
    EXPECT_EQ(std::string(again.data(), got), message);
}

TEST(SharedRingTest, TheEndComesAfterEveryByteSent) {
    const struct {
        bool framed;
        std::string tail;
        DWORD result;
        const char* why;
    } rows[] = {
        {false, "xyz", ERROR_SUCCESS, "bytes sent before the end are read"},
        {true, Frame("xyz"), ERROR_SUCCESS, "a whole message sent before the end is read"},
        {true, Frame("xyz").substr(0, 5), ERROR_BROKEN_PIPE, "a cut message ends the stream"},
        {true, std::string("\x02\x00", 2), ERROR_BROKEN_PIPE, "so does a cut header"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RingPair pair;
        ASSERT_EQ(pair.creator.Out().Write(row.tail.data(), row.tail.size()), row.tail.size());
        RingReader reader(row.framed);
        char buffer[16];
        DWORD done = 0;
        EXPECT_EQ(reader.Read(pair.adopter.In(), buffer, 16, done, true, true), row.result);
        done = 0;
        EXPECT_EQ(reader.Read(pair.adopter.In(), buffer, 16, done, true, true), ERROR_BROKEN_PIPE);
    }
}

// A peer may write anything into the indices: the end that reads them stops its connection
// and never copies outside the ring.
TEST(SharedRingTest, IndicesOutOfRangeBreakTheConnection) {
    const struct {
        uint64_t head;
        uint64_t tail;
        bool readerFault;
        RingFault fault;
        const char* why;
    } rows[] = {
        {4097, 0, true, RingFault::kHeadOutOfRange, "a head more than a ring ahead"},
        {~uint64_t{0}, 0, true, RingFault::kHeadOutOfRange, "a head that went round"},
        {10, 11, false, RingFault::kTailOutOfRange, "a tail past the head"},
        {10, ~uint64_t{0}, false, RingFault::kTailOutOfRange, "a tail far ahead"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RingPair pair;
        ASSERT_EQ(pair.creator.Out().Write("0123456789", 10), 10u);
        RingIndices* shared = pair.creator.Out().Shared();
        if (row.readerFault) {
            std::atomic_ref<uint64_t>(shared->head).store(row.head);
            RingReader reader(true);
            std::vector<char> buffer(100000);
            DWORD done = 0;
            EXPECT_EQ(reader.Read(pair.adopter.In(), buffer.data(), 100000, done, true, false),
                      ERROR_BROKEN_PIPE);
            EXPECT_EQ(done, 0u);
            EXPECT_EQ(pair.adopter.Fault(), row.fault);
            EXPECT_EQ(pair.adopter.In().Available(), 0u);
        } else {
            std::atomic_ref<uint64_t>(shared->tail).store(row.tail);
            RingWriter writer(false);
            DWORD sent = 0;
            EXPECT_EQ(writer.Write(pair.creator.Out(), "a", 1, sent), ERROR_BROKEN_PIPE);
            EXPECT_EQ(sent, 0u);
            EXPECT_EQ(pair.creator.Fault(), row.fault);
        }
    }
    // A head that goes back is as bad as one too far ahead.
    RingPair pair;
    ASSERT_EQ(pair.creator.Out().Write("0123456789", 10), 10u);
    EXPECT_EQ(pair.adopter.In().Available(), 10u);
    std::atomic_ref<uint64_t>(pair.creator.Out().Shared()->head).store(5);
    EXPECT_EQ(pair.adopter.In().Available(), 0u);
    EXPECT_EQ(pair.adopter.Fault(), RingFault::kHeadOutOfRange);
}

// What a peer passes as the region is checked before it is mapped.
TEST(SharedRingTest, OnlyASealedRegionOfTheRightSizeIsTaken) {
    const auto memfd = [](size_t size, unsigned seals) {
        const int fd = memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        if (seals != 0) {
            EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
        }
        return fd;
    };
    constexpr unsigned kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const size_t size = 4096 + 2 * 4096;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[1]);
    const struct {
        int fd;
        uint32_t first;
        uint32_t second;
        RingRefusal refusal;
        const char* why;
        bool pipeForAnEvent = false;
    } rows[] = {
        {memfd(size, 0), 4096, 4096, RingRefusal::kNotSealed, "its holders could shrink it"},
        {memfd(size, F_SEAL_SHRINK | F_SEAL_GROW), 4096, 4096, RingRefusal::kNotSealed,
         "the seals could still change"},
        {pipeFds[0], 4096, 4096, RingRefusal::kNotSealed, "a pipe is no memory"},
        {memfd(size * 2, kSizeSeals), 4096, 4096, RingRefusal::kWrongSize,
         "larger than the capacities make"},
        {memfd(size, kSizeSeals), 4096, 5000, RingRefusal::kBadCapacity,
         "a capacity that is no power of two"},
        {memfd(size, kSizeSeals), 2048, 6144, RingRefusal::kBadCapacity,
         "a capacity below the least"},
        {memfd(size, kSizeSeals | F_SEAL_WRITE), 4096, 4096, RingRefusal::kCannotMap,
         "memory that may not be written"},
        {memfd(size, kSizeSeals), 4096, 4096, RingRefusal::kNotAnEvent,
         "a pipe where an eventfd belongs", true},
        {memfd(size, kSizeSeals), 4096, 4096, RingRefusal::kNone, "a region as made"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        int events[kRingEvents];
        for (int& event : events) event = eventfd(0, EFD_CLOEXEC);
        if (row.pipeForAnEvent) {
            int other[2];
            ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
            close(other[1]);
            close(events[kRoomToCreator]);
            events[kRoomToCreator] = other[0];
        }
        {
            SharedRing ring;
            EXPECT_EQ(ring.Adopt(row.fd, row.first, row.second, events), row.refusal);
            EXPECT_EQ(ring.IsMapped(), row.refusal == RingRefusal::kNone);
            // The region's descriptor is taken whatever the outcome, and so are the eventfds
            // of a refused region.
            EXPECT_EQ(fcntl(row.fd, F_GETFD), -1);
            if (row.refusal != RingRefusal::kNone) {
                for (int event : events) EXPECT_EQ(fcntl(event, F_GETFD), -1);
            }
        }
        // Those of a ring taken go with it.
        for (int event : events) EXPECT_EQ(fcntl(event, F_GETFD), -1);
    }
}

TEST(SharedRingTest, AnOfferIsTakenOnlyWithItsDescriptor) {
    // The same bytes without a descriptor, as a plain program could send them, are no offer
    // and stay in the stream.
    {
        SocketPair sockets;
        SharedRing made;
        ASSERT_EQ(made.Create(4096, 4096), RingRefusal::kNone);
        SocketPair capture;
        ASSERT_TRUE(SendRingOffer(capture.a, made, 4096, 4096));
        char record[16];
        ASSERT_EQ(recv(capture.b, record, 16, 0), 16);
        ASSERT_EQ(send(sockets.a, record, 16, 0), 16);
        SharedRing ring;
        EXPECT_EQ(ReceiveRingOffer(sockets.b, ring).outcome, OfferOutcome::kNoOffer);
        EXPECT_FALSE(ring.IsMapped());
        char again[16];
        EXPECT_EQ(recv(sockets.b, again, 16, MSG_DONTWAIT), 16);
        EXPECT_EQ(memcmp(record, again, 16), 0);
    }
    const struct {
        std::string first;
        OfferOutcome outcome;
        const char* why;
    } rows[] = {
        {"", OfferOutcome::kNotYet, "nothing yet"},
        {"GET / HTTP/1.0\r\n", OfferOutcome::kNoOffer, "a plain program's bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        SocketPair sockets;
        if (!row.first.empty()) {
            ASSERT_EQ(send(sockets.a, row.first.data(), row.first.size(), 0),
                      static_cast<ssize_t>(row.first.size()));
        }
        SharedRing ring;
        EXPECT_EQ(ReceiveRingOffer(sockets.b, ring).outcome, row.outcome);
        EXPECT_EQ(ReceiveRingAnswer(sockets.b).outcome, row.outcome);
        if (!row.first.empty()) {
            std::string kept(row.first.size(), '\0');
            EXPECT_EQ(recv(sockets.b, kept.data(), kept.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(kept.size()));
            EXPECT_EQ(kept, row.first);
        }
    }
    SocketPair ended;
    close(ended.a);
    ended.a = -1;
    SharedRing ring;
    EXPECT_EQ(ReceiveRingOffer(ended.b, ring).outcome, OfferOutcome::kEnded);
}

TEST(SharedRingTest, AnswersCarryTheRefusal) {
    for (RingRefusal refusal :
         {RingRefusal::kNone, RingRefusal::kNotSealed, RingRefusal::kNoMemory}) {
        SocketPair sockets;
        ASSERT_TRUE(SendRingAnswer(sockets.a, refusal));
        const ReceivedOffer answer = ReceiveRingAnswer(sockets.b);
        EXPECT_EQ(answer.outcome,
                  refusal == RingRefusal::kNone ? OfferOutcome::kTaken : OfferOutcome::kRefused);
        EXPECT_EQ(answer.refusal, refusal);
    }
}

TEST(SharedRingTest, TheSpinShrinksWhileItEarnsNothing) {
    RingSpin spin;
    EXPECT_EQ(spin.Budget(), RingSpin::kMaxNanoseconds);
    int calls = 0;
    EXPECT_TRUE(spin.Spin([&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
    uint32_t before = spin.Budget();
    for (int miss = 0; miss < 8; ++miss) {
        EXPECT_FALSE(spin.Spin([] { return false; }));
        const uint32_t expected = std::max(before / 2, RingSpin::kMinNanoseconds);
        EXPECT_EQ(spin.Budget(), expected);
        before = expected;
    }
    EXPECT_EQ(spin.Budget(), RingSpin::kMinNanoseconds);
    // At its floor the spin still spins the whole bound now and then, so a peer that answers
    // ten microseconds after each wait began, ten times the floor, wins it back within that
    // many waits: the budget becomes twice what the answer took, well above ten microseconds.
    bool won = false;
    for (uint32_t wait = 0; wait < RingSpin::kProbeEvery && !won; ++wait) {
        const uint64_t began = RingSpin::Now();
        won = spin.Spin([&] { return RingSpin::Now() - began >= 10'000; });
    }
    EXPECT_TRUE(won);
    EXPECT_GT(spin.Budget(), 10'000u);
    for (int miss = 0; miss < 8; ++miss) {
        spin.Spin([] { return false; });
    }
    ASSERT_EQ(spin.Budget(), RingSpin::kMinNanoseconds);
    // The clock is read every eighth turn only, so an answer within the first turns always ends
    // the spin, however short the budget.
    int turns = 0;
    EXPECT_TRUE(spin.Spin([&] { return ++turns > 5; }));
    EXPECT_EQ(turns, 6);
    EXPECT_GE(spin.Budget(), RingSpin::kMinNanoseconds);
    // No spin for a peer last seen on the CPU this thread holds: one look, and the budget stays.
    // The thread is held on its CPU for the look, and let go again after.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const uint32_t budget = spin.Budget();
    int looks = 0;
    const bool spun = spin.Spin([&] { return ++looks > 1; }, RingCpuMark());
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_FALSE(spun);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(spin.Budget(), budget);
}

// The syscall a thread is blocked in, from /proc; -1 while it runs.
long BlockedSyscall(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    file >> first;
    return first == "running" || first.empty() ? -1 : std::stol(first);
}

// Waits (bounded) until the thread is blocked in one of `calls`; returns the one it is in.
long AwaitBlockedIn(pid_t tid, std::initializer_list<long> calls) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kBoundMs)) {
        const long call = BlockedSyscall(tid);
        for (long wanted : calls) {
            if (call == wanted) return call;
        }
        std::this_thread::yield();
    }
    return -1;
}

// A reader that blocks wakes to the writer's publication, in its futex (the first moments of
// the wait) and in its poll of the socket (later).
TEST(SharedRingTest, AWriteWakesABlockedReaderInEitherPhase) {
    const struct {
        std::initializer_list<long> calls;
        const char* why;
    } rows[] = {
        {{SYS_futex, SYS_poll, SYS_ppoll}, "as soon as it blocks"},
        {{SYS_poll, SYS_ppoll}, "once it polls its eventfd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RingPair pair;
        std::atomic<pid_t> readerTid{0};
        RingWaitEnd end = RingWaitEnd::kTimedOut;
        std::thread reader([&] {
            readerTid = gettid();
            RingSpin spin;
            end = WaitForRing(
                spin, pair.adopter.In(), [&] { return pair.adopter.In().Available() > 0; },
                pair.sockets.b, kBoundMs);
        });
        while (readerTid == 0) std::this_thread::yield();
        EXPECT_NE(AwaitBlockedIn(readerTid, row.calls), -1);
        ASSERT_EQ(pair.creator.Out().Write("x", 1), 1u);
        WakeConsumer(pair.creator.Out());
        reader.join();
        EXPECT_EQ(end, RingWaitEnd::kReady);
    }
}

// A read and a write of one end wait at once: the wake-up for room ends the write's wait
// alone, the one for bytes the read's.
TEST(SharedRingTest, EachHalfWakesToItsOwnWakeUp) {
    RingPair pair;
    const std::string fill = Pattern(4096, 2);
    ASSERT_EQ(pair.adopter.Out().Write(fill.data(), fill.size()), fill.size());
    std::atomic<pid_t> readerTid{0}, writerTid{0};
    std::atomic<bool> readerDone{false};
    RingWaitEnd readEnd = RingWaitEnd::kTimedOut, writeEnd = RingWaitEnd::kTimedOut;
    std::thread reader([&] {
        readerTid = gettid();
        RingSpin spin;
        readEnd = WaitForRing(
            spin, pair.adopter.In(), [&] { return pair.adopter.In().Available() > 0; },
            pair.sockets.b, kBoundMs);
        readerDone = true;
    });
    std::thread writer([&] {
        writerTid = gettid();
        RingSpin spin;
        writeEnd = WaitForRing(
            spin, pair.adopter.Out(), [&] { return pair.adopter.Out().Room() > 0; }, pair.sockets.b,
            kBoundMs);
    });
    while (readerTid == 0 || writerTid == 0) std::this_thread::yield();
    EXPECT_NE(AwaitBlockedIn(readerTid, {SYS_poll, SYS_ppoll}), -1);
    EXPECT_NE(AwaitBlockedIn(writerTid, {SYS_poll, SYS_ppoll}), -1);
    // Room: the creator takes a byte and wakes the producer.
    char byte;
    DWORD done = 0;
    RingReader bytes(false);
    ASSERT_EQ(bytes.Read(pair.creator.In(), &byte, 1, done, false, false), ERROR_SUCCESS);
    WakeProducer(pair.creator.In());
    writer.join();
    EXPECT_EQ(writeEnd, RingWaitEnd::kReady);
    // The read still waits, in its poll again or still.
    EXPECT_FALSE(readerDone);
    EXPECT_NE(AwaitBlockedIn(readerTid, {SYS_poll, SYS_ppoll}), -1);
    ASSERT_EQ(pair.creator.Out().Write("x", 1), 1u);
    WakeConsumer(pair.creator.Out());
    reader.join();
    EXPECT_EQ(readEnd, RingWaitEnd::kReady);
}

// A wait with a limit ends at it, after the futex and into the poll.
TEST(SharedRingTest, AWaitWithALimitEndsAtIt) {
    RingPair pair;
    RingSpin spin;
    EXPECT_EQ(WaitForRing(
                  spin, pair.adopter.In(), [&] { return pair.adopter.In().Available() > 0; },
                  pair.sockets.b, 5),
              RingWaitEnd::kTimedOut);
}

TEST(SharedRingTest, AWaitEndsWhenThePeerCloses) {
    RingPair pair;
    close(pair.sockets.a);
    pair.sockets.a = -1;
    RingSpin spin;
    EXPECT_EQ(WaitForRing(
                  spin, pair.adopter.In(), [&] { return pair.adopter.In().Available() > 0; },
                  pair.sockets.b, kBoundMs),
              RingWaitEnd::kPeerGone);
}

// A peer in another process: the test makes the ring and offers it on the child's fd 3.
class RingChild {
public:
    explicit RingChild(const char* mode) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(WIN32_RING_PEER_PATH), const_cast<char*>(mode), nullptr};
        if (posix_spawn(&pid_, WIN32_RING_PEER_PATH, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        close(out[1]);
        socket_ = fds[0];
        out_ = out[0];
        EXPECT_EQ(ring.Create(4096, 4096), RingRefusal::kNone);
        EXPECT_TRUE(SendRingOffer(socket_, ring, 4096, 4096));
        ring.CloseDescriptor();
        pollfd entry{socket_, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, kBoundMs), 1);
        EXPECT_EQ(ReceiveRingAnswer(socket_).outcome, OfferOutcome::kTaken);
    }
    ~RingChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(socket_);
        close(out_);
    }
    int Socket() const { return socket_; }
    bool WaitForLine() {
        pollfd entry{out_, POLLIN, 0};
        char line[64];
        return poll(&entry, 1, kBoundMs) == 1 && read(out_, line, sizeof line) > 0;
    }
    void Kill() { kill(pid_, SIGKILL); }

    SharedRing ring;

private:
    pid_t pid_ = -1;
    int socket_ = -1;
    int out_ = -1;
};

// Messages of every size, several times the ring, go to the other process and come back whole.
TEST(SharedRingTest, AnotherProcessEchoesEveryMessage) {
    RingChild child("echo");
    RingWriter writer(true);
    RingReader reader(true);
    RingSpin writeSpin;
    RingSpin readSpin;
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{64}, size_t{4092}, size_t{4096}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const std::string message = Pattern(size, static_cast<unsigned>(size));
        // The other process echoes a message once it has all of it, so the message goes out
        // first, a ring at a time, each wait for room ended by that process taking bytes.
        DWORD sent = 0;
        for (;;) {
            const DWORD w =
                writer.Write(child.ring.Out(), message.data(), static_cast<DWORD>(size), sent);
            WakeConsumer(child.ring.Out());
            if (w == ERROR_SUCCESS) break;
            ASSERT_EQ(w, ERROR_IO_PENDING);
            ASSERT_EQ(WaitForRing(
                          writeSpin, child.ring.Out(), [&] { return child.ring.Out().Room() > 0; },
                          child.Socket(), kBoundMs),
                      RingWaitEnd::kReady);
        }
        // The echo is larger than the ring too: each read that takes bytes wakes the writer
        // there, which may be waiting for that room.
        std::vector<char> buffer(size + 1);
        DWORD done = 0;
        DWORD readResult = ERROR_IO_PENDING;
        const auto ready = [&] {
            readResult = reader.Read(child.ring.In(), buffer.data(),
                                     static_cast<DWORD>(buffer.size()), done, true, false);
            WakeProducer(child.ring.In());
            return readResult != ERROR_IO_PENDING;
        };
        ASSERT_EQ(WaitForRing(readSpin, child.ring.In(), ready, child.Socket(), kBoundMs),
                  RingWaitEnd::kReady);
        ASSERT_EQ(readResult, ERROR_SUCCESS);
        EXPECT_EQ(std::string(buffer.data(), done), message);
    }
}

bool RegionIsMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("memfd:standin-ring") != std::string::npos) return true;
    }
    return false;
}

// A peer killed while this end waits is seen as gone, and the region goes with the ring.
TEST(SharedRingTest, APeerKilledWhileWeWaitIsSeenGone) {
    {
        RingChild child("hold");
        ASSERT_TRUE(child.WaitForLine());
        EXPECT_TRUE(RegionIsMapped());
        std::atomic<pid_t> waiterTid{0};
        RingWaitEnd end = RingWaitEnd::kReady;
        std::thread waiter([&] {
            waiterTid = gettid();
            RingSpin spin;
            end = WaitForRing(
                spin, child.ring.In(), [&] { return child.ring.In().Available() > 0; },
                child.Socket(), kBoundMs);
        });
        while (waiterTid == 0) std::this_thread::yield();
        EXPECT_NE(AwaitBlockedIn(waiterTid, {SYS_futex, SYS_poll, SYS_ppoll}), -1);
        child.Kill();
        waiter.join();
        EXPECT_EQ(end, RingWaitEnd::kPeerGone);
    }
    EXPECT_FALSE(RegionIsMapped());
}

TEST(SharedRingTest, APeerThatBreaksTheRingFailsItsOwnConnection) {
    RingChild child("garble");
    RingReader reader(true);
    RingSpin spin;
    std::vector<char> buffer(1 << 20);
    DWORD done = 0;
    DWORD result = ERROR_IO_PENDING;
    const auto ready = [&] {
        result = reader.Read(child.ring.In(), buffer.data(), static_cast<DWORD>(buffer.size()),
                             done, true, false);
        return result != ERROR_IO_PENDING;
    };
    ASSERT_EQ(WaitForRing(spin, child.ring.In(), ready, child.Socket(), kBoundMs),
              RingWaitEnd::kReady);
    EXPECT_EQ(result, ERROR_BROKEN_PIPE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(child.ring.Fault(), RingFault::kHeadOutOfRange);
}

}  // namespace
