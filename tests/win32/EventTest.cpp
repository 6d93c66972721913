// Events, waits, handle validation and the standard handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FailingNew.h"
#include "PipeTestSupport.h"

namespace {

using pipetest::WaitUntilBlocked;

TEST(EventTest, ManualResetStaysSignalledAutoResetReleasesOne) {
    // The second argument selects manual reset and the third the initial state. This event starts
    // unset, and the automatic one starts set.
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    // A time-out of 0 tests the state without blocking.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "stays set until reset";
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0) << "created signalled";
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "reset by the wait";

    // One SetEvent of an auto-reset event releases exactly one of several waiters.
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The time-out lets the two waiters that aren't released come back, so the joins below
            // can finish.
            if (WaitForSingleObject(automatic, 500) == WAIT_OBJECT_0) released.fetch_add(1);
        });
    }
    // The event is set only after all three threads are waiting, so it really has several waiters
    // to choose from.
    ASSERT_TRUE(WaitUntilBlocked(3));
    ASSERT_TRUE(SetEvent(automatic));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), 1);
    CloseHandle(manual);
    CloseHandle(automatic);
}

TEST(EventTest, WaitTimesOutWithinGenerousBounds) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound is strict, as a wait may not end early. The upper one is wide so that a busy
    // machine doesn't fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    std::thread setter([&] {
        // Setting the event only once the main thread is blocked tests that a running wait is
        // woken, not that a set event is noticed on entry.
        if (WaitUntilBlocked(1)) SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

TEST(EventTest, WaitForMultipleReturnsTheLowestSignalledIndex) {
    // 64 is the most handles that one call accepts on Windows, so index 63 is the last possible
    // result.
    HANDLE events[64];
    for (HANDLE& e : events) {
        e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(events[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 0), WAIT_OBJECT_0 + 63);
    SetEvent(events[40]);
    SetEvent(events[7]);
    // Indices 7, 40 and 63 are all set and the lowest wins, although 63 was set first. The events
    // are manual-reset, so the wait clears none of them, and 40 is next once 7 is reset.
    EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 0), WAIT_OBJECT_0 + 7);
    ResetEvent(events[7]);
    EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 1000), WAIT_OBJECT_0 + 40);
    // Events 40 and 63 are still set and would end the next wait before the setter thread had any
    // part in it.
    for (HANDLE e : events) ResetEvent(e);
    std::thread setter([&] {
        if (WaitUntilBlocked(1)) SetEvent(events[12]);
    });
    EXPECT_EQ(WaitForMultipleObjects(64, events, FALSE, 10000), WAIT_OBJECT_0 + 12);
    setter.join();
    for (HANDLE e : events) CloseHandle(e);
}

TEST(EventTest, BadHandlesAndArguments) {
    // Created set, so a wait on it alone would succeed at once, and a failure below must come from
    // the bad handle beside it.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const struct {
        HANDLE handle;
        const char* why;
    } rows[] = {
        {closed, "closed"},
        {nullptr, "null"},
        {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xdead0)), "made up"},
        {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7)), "misaligned"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(WaitForSingleObject(row.handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The good handle comes first, so the call has to check all handles before it looks at any
        // state.
        HANDLE pair[2] = {event, row.handle};
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED)
            << "a bad handle fails the wait even after a signalled one";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(row.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ResetEvent(row.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(row.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE many[65];
    // All 65 entries are a valid, set event, so a failure in the rows below comes from the count
    // or the wait-all flag and not from a handle.
    for (HANDLE& h : many) h = event;
    const struct {
        DWORD count;
        BOOL waitAll;
        const char* why;
    } bad[] = {{0, FALSE, "no handles"}, {65, FALSE, "more than 64"}, {2, TRUE, "wait for all"}};
    for (const auto& row : bad) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(WaitForMultipleObjects(row.count, many, row.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A closed handle's value is not handed out again at once: a new event gets another.
    HANDLE next = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(next, closed);
    // The old value must stay invalid after the new event is made, or a stale handle would
    // silently act on somebody else's object.
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    CloseHandle(next);
    CloseHandle(event);
    EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "the pseudo-handle closes as a no-op";
}

TEST(EventTest, CloseDuringAWaitKeepsTheObjectAlive) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread closer([&] {
        EXPECT_TRUE(WaitUntilBlocked(1));
        // Closes the only handle while the main thread is inside its wait. Nothing ever sets the
        // event, so the time-out is the one way that wait can end.
        CloseHandle(event);
    });
    // Windows leaves such a wait running until its time-out; so does the stand-in, safely.
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    closer.join();
}

TEST(EventTest, CreateWithoutMemoryFailsWithNotEnoughMemory) {
    if (!failingnew::kFailingNewAvailable) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    // The request counts for this thread only, so allocations on other threads neither use it up
    // nor fail.
    failingnew::FailNthNew(1);
    HANDLE refused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Read directly after the call, before another call can change the thread's last error.
    const DWORD error = GetLastError();
    // Has to be read before the reset below, because FailNthNew clears this flag as well.
    const bool failed = failingnew::NewHasFailed();
    failingnew::FailNthNew(0);
    // Tells a refused allocation from a creation that never used operator new, in which case the
    // checks below would prove nothing.
    ASSERT_TRUE(failed) << "the event was made without operator new";
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr) << "made once memory is there again";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(StdHandleTest, HandlesAreStableAndUnknownIdsFail) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), error) << "the same handle each time";
    EXPECT_EQ(GetStdHandle(42), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetStdHandle(42, error));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The standard handles belong to the whole process, so the original is kept and put back for
    // the tests that follow.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, error));
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), error) << "replaced";
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, input));
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), input);
    // Waiting on a file handle is not offered.
    EXPECT_EQ(WaitForSingleObject(error, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
