// Object monitors: recursion, exclusion, the pool's growth and reuse, and its exit clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "eskfoundation/thread/Monitor.h"

using eskfoundation::thread::EskSynchronized;
using eskfoundation::thread::IEskMonitor;
using namespace std::chrono_literals;

namespace {

// Every wait in these tests gives up after this long, so that a broken monitor fails the test
// instead of hanging it.
constexpr auto kBound = 10s;

// Waits until `flag` is set or the bound has passed; returns the flag.
bool WaitFor(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!flag.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

// Distinct addresses to lock on.
struct Objects {
    char bytes[64] = {};
    const void* At(int i) const { return &bytes[i]; }
};

TEST(MonitorTest, NullAddressHasNoMonitor) {
    const int32_t before = IEskMonitor::PoolSize();
    EXPECT_EQ(IEskMonitor::Enter(nullptr), nullptr);
    EXPECT_EQ(IEskMonitor::PoolSize(), before);
    EskSynchronized none(nullptr);
    EXPECT_EQ(none.Monitor(), nullptr);
}

TEST(MonitorTest, SameThreadEntersAgainAndNeedsEveryExit) {
    Objects objects;
    const void* address = objects.At(0);
    IEskMonitor* first = IEskMonitor::Enter(address);
    IEskMonitor* second = IEskMonitor::Enter(address);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);

    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread other([&] {
        started = true;
        EskSynchronized lock(address);
        entered = true;
    });
    ASSERT_TRUE(WaitFor(started));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(entered.load()) << "another thread got in while the monitor was held twice";
    IEskMonitor::Exit(second);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(entered.load()) << "one Exit of two let another thread in";
    IEskMonitor::Exit(first);
    EXPECT_TRUE(WaitFor(entered));
    other.join();
}

TEST(MonitorTest, ThreadsExcludeEachOther) {
    Objects objects;
    const void* address = objects.At(1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EskSynchronized lock(address);
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                // A plain increment: only the monitor keeps the threads apart.
                counter = counter + 1;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(MonitorTest, DifferentAddressesDoNotBlockEachOther) {
    Objects objects;
    EskSynchronized held(objects.At(2));
    std::atomic<bool> done{false};
    IEskMonitor* otherRecord = nullptr;
    std::thread other([&] {
        EskSynchronized lock(objects.At(3));
        otherRecord = lock.Monitor();
        done = true;
    });
    EXPECT_TRUE(WaitFor(done));
    other.join();
    EXPECT_NE(otherRecord, nullptr);
    EXPECT_NE(otherRecord, held.Monitor());
}

TEST(MonitorTest, FreeRecordsAreReusedInsteadOfGrowingThePool) {
    Objects objects;
    constexpr int kHeld = 7;
    std::set<IEskMonitor*> records;
    std::vector<IEskMonitor*> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(IEskMonitor::Enter(objects.At(10 + i)));
        records.insert(held.back());
    }
    // Each address held at the same time has a record of its own.
    EXPECT_EQ(records.size(), static_cast<size_t>(kHeld));
    const int32_t size = IEskMonitor::PoolSize();
    EXPECT_GE(size, kHeld);
    for (IEskMonitor* record : held) {
        IEskMonitor::Exit(record);
    }
    held.clear();
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(IEskMonitor::Enter(objects.At(30 + i)));
    }
    EXPECT_EQ(IEskMonitor::PoolSize(), size) << "the pool grew although free records were there";
    for (IEskMonitor* record : held) {
        IEskMonitor::Exit(record);
    }
}

TEST(MonitorTest, RecordIsNotHandedOnWhileAThreadWaitsForIt) {
    Objects objects;
    const void* contested = objects.At(40);
    IEskMonitor* record = IEskMonitor::Enter(contested);
    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        started = true;
        IEskMonitor* mine = IEskMonitor::Enter(contested);
        entered = true;
        EXPECT_EQ(mine, record);
        IEskMonitor::Exit(mine);
    });
    ASSERT_TRUE(WaitFor(started));
    std::this_thread::sleep_for(100ms);
    // The holder leaves; the waiter still counts as a user, so the record stays with the
    // address until the waiter has left it too.
    IEskMonitor::Exit(record);
    ASSERT_TRUE(WaitFor(entered));
    waiter.join();

    // Now with a waiter blocked: taking more records than the pool has must never return the
    // contested one.
    record = IEskMonitor::Enter(contested);
    entered = false;
    started = false;
    std::thread blocked([&] {
        started = true;
        IEskMonitor* mine = IEskMonitor::Enter(contested);
        entered = true;
        IEskMonitor::Exit(mine);
    });
    ASSERT_TRUE(WaitFor(started));
    std::this_thread::sleep_for(100ms);
    const int32_t count = IEskMonitor::PoolSize() + 1;
    std::vector<IEskMonitor*> others;
    for (int i = 0; i < count && i < 20; ++i) {
        others.push_back(IEskMonitor::Enter(objects.At(41 + i)));
        EXPECT_NE(others.back(), record);
    }
    for (IEskMonitor* other : others) {
        IEskMonitor::Exit(other);
    }
    IEskMonitor::Exit(record);
    EXPECT_TRUE(WaitFor(entered));
    blocked.join();
}

// The pool's life from its first use runs in a fresh process, so that no other test has made
// records before.
class MonitorPoolDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void FirstUseMakesFiveRecordsThenGrowsOneByOne() {
    static Objects objects;
    if (IEskMonitor::PoolSize() != 0) {
        std::_Exit(10);
    }
    std::vector<IEskMonitor*> held;
    held.push_back(IEskMonitor::Enter(objects.At(0)));
    if (IEskMonitor::PoolSize() != 5) {
        std::_Exit(11);
    }
    for (int i = 1; i < 5; ++i) {
        held.push_back(IEskMonitor::Enter(objects.At(i)));
    }
    if (IEskMonitor::PoolSize() != 5) {
        std::_Exit(12);
    }
    held.push_back(IEskMonitor::Enter(objects.At(5)));
    if (IEskMonitor::PoolSize() != 6) {
        std::_Exit(13);
    }
    held.push_back(IEskMonitor::Enter(objects.At(6)));
    if (IEskMonitor::PoolSize() != 7) {
        std::_Exit(14);
    }
    for (IEskMonitor* record : held) {
        IEskMonitor::Exit(record);
    }
    // Seven free records now serve seven new addresses without growth.
    for (int i = 0; i < 7; ++i) {
        held[i] = IEskMonitor::Enter(objects.At(20 + i));
    }
    if (IEskMonitor::PoolSize() != 7) {
        std::_Exit(15);
    }
    for (IEskMonitor* record : held) {
        IEskMonitor::Exit(record);
    }
    std::_Exit(0);
}

TEST_F(MonitorPoolDeathTest, FirstUseMakesFiveRecordsThenGrowsOneByOne) {
    EXPECT_EXIT(FirstUseMakesFiveRecordsThenGrowsOneByOne(), ::testing::ExitedWithCode(0), "");
}

IEskMonitor* heldAtExit = nullptr;

// Registered before the pool's clean-up, so that it runs after it.
void AfterCleanUp() {
    if (IEskMonitor::PoolSize() != 0) {
        std::_Exit(20);
    }
    // The record still held at exit stayed allocated and usable.
    IEskMonitor::Exit(heldAtExit);
    std::_Exit(0);
}

void CleanUpAtExitKeepsRecordsInUse() {
    static Objects objects;
    std::atexit(AfterCleanUp);
    heldAtExit = IEskMonitor::Enter(objects.At(0));
    IEskMonitor* freed = IEskMonitor::Enter(objects.At(1));
    IEskMonitor::Exit(freed);
    std::exit(30);
}

TEST_F(MonitorPoolDeathTest, CleanUpAtExitKeepsRecordsInUse) {
    EXPECT_EXIT(CleanUpAtExitKeepsRecordsInUse(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
