// What only the stand-in can show of its completion ports: a wait under way when the port's
// handle is closed (the test knows the waiter is inside its wait from the blocked-waiter count).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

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

}  // namespace
