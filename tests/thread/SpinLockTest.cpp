#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eskfoundation/thread/SpinLock.h"

using eskfoundation::thread::SpinLock;

namespace {

// Tables in static storage (the literal cache) rely on a lock that needs no constructor to run.
constinit SpinLock sharedLock;

TEST(SpinLockTest, ExcludesOtherThreads) {
    // Many more threads than processors, so that waiters reach the yielding phase.
    constexpr int kThreads = 16;
    constexpr int kRounds = 20000;
    SpinLock& lock = sharedLock;
    long counter = 0;  // deliberately plain: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SpinLock::Scope scope(lock);
                if (inside.fetch_add(1, std::memory_order_relaxed) != 0) {
                    overlapped = true;
                }
                ++counter;
                inside.fetch_sub(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(SpinLockTest, WaiterGetsTheLockWhenItIsReleased) {
    SpinLock lock;
    std::atomic<bool> acquired{false};
    lock.Lock();
    std::thread waiter([&] {
        lock.Lock();
        acquired = true;
        lock.Unlock();
    });
    // The waiter cannot pass while the lock is held, however long it spins.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(acquired.load());
    lock.Unlock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(SpinLockTest, ScopeReleasesWhenAnExceptionLeaves) {
    SpinLock lock;
    try {
        SpinLock::Scope scope(lock);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        SpinLock::Scope scope(lock);
        acquired = true;
    });
    other.join();
    EXPECT_TRUE(acquired.load());
}

}  // namespace
