// What only the stand-in can show of its completion ports: a wait under way when the port's
// handle is closed (the test knows the waiter is inside its wait from the blocked-waiter count).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "StandinHooks.h"

namespace {

TEST(CompletionPortWaitTest, ClosingThePortEndsAWaitUnderWay) {
    StandinCountBlockedWaiters();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    BOOL ok = TRUE;
    DWORD error = 0;
    OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(1);
    std::thread waiter([&] {
        DWORD count = 0;
        ULONG_PTR key = 0;
        ok = GetQueuedCompletionStatus(port, &count, &key, &overlapped, INFINITE);
        error = GetLastError();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StandinBlockedWaiters() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const bool blocked = StandinBlockedWaiters() >= 1;
    if (!blocked) {
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
        waiter.join();
        FAIL() << "the waiter never blocked";
    }
    ASSERT_TRUE(CloseHandle(port));
    waiter.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
    EXPECT_EQ(overlapped, nullptr);
    // The handle is gone: a later call is refused.
    DWORD count = 0;
    ULONG_PTR key = 0;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &count, &key, &overlapped, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Several threads asleep on one port, each waiting for one packet: posts as many packets at once
// as there are threads, or closes the port. Each thread must come back, with a packet of its own
// or with the close, however the wake-ups fall among them; one left asleep would see its packet
// or the close only at the end of its limit, long after the generous bound of the test.
struct SleepersCase {
    int threads;
    bool close;
};

TEST(CompletionPortWaitTest, EverySleepingWaiterWakesForAPacketOrTheClose) {
    const SleepersCase cases[] = {{2, false}, {5, false}, {2, true}, {5, true}};
    StandinCountBlockedWaiters();
    for (const SleepersCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.threads << " threads, " << (c.close ? "close" : "posts"));
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
        const long before = StandinBlockedWaiters();
        std::vector<ULONG_PTR> keys(c.threads, 0);
        std::vector<DWORD> errors(c.threads, 0);
        std::atomic<int> back{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < c.threads; ++i) {
            waiters.emplace_back([&, i] {
                DWORD count = 0;
                OVERLAPPED* overlapped = nullptr;
                if (!GetQueuedCompletionStatus(port, &count, &keys[i], &overlapped, 60000)) {
                    errors[i] = GetLastError();
                }
                back.fetch_add(1);
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (StandinBlockedWaiters() < before + c.threads &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(StandinBlockedWaiters(), before + c.threads) << "the waiters never all slept";
        if (c.close) {
            ASSERT_TRUE(CloseHandle(port));
        } else {
            for (int i = 0; i < c.threads; ++i) {
                ASSERT_TRUE(
                    PostQueuedCompletionStatus(port, 0, static_cast<ULONG_PTR>(i + 1), nullptr));
            }
        }
        const auto returned = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (back.load() < c.threads && std::chrono::steady_clock::now() < returned) {
            std::this_thread::yield();
        }
        EXPECT_EQ(back.load(), c.threads) << "a waiter slept on";
        for (std::thread& waiter : waiters) {
            waiter.join();
        }
        std::vector<bool> seen(c.threads + 1, false);
        for (int i = 0; i < c.threads; ++i) {
            if (c.close) {
                EXPECT_EQ(errors[i], static_cast<DWORD>(ERROR_ABANDONED_WAIT_0)) << "thread " << i;
                continue;
            }
            ASSERT_EQ(errors[i], 0u) << "thread " << i << " got no packet";
            ASSERT_GE(keys[i], 1u);
            ASSERT_LE(keys[i], static_cast<ULONG_PTR>(c.threads));
            EXPECT_FALSE(seen[keys[i]]) << "packet " << keys[i] << " taken twice";
            seen[keys[i]] = true;
        }
        if (!c.close) {
            CloseHandle(port);
        }
    }
}

}  // namespace
