// Object monitors: recursion, exclusion, the pool's growth and reuse, and its exit clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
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

// Holds the monitors of several addresses at the same time, each on a thread of its own, so that
// no thread holds two record locks (the same record serves different addresses over time, and
// nested holding in changing orders would only exercise the lock-order checker).
class Holders {
public:
    explicit Holders(const std::vector<const void*>& addresses) : records_(addresses.size()) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            threads_.emplace_back([this, i, address = addresses[i]] {
                records_[i] = IEskMonitor::Enter(address);
                entered_.fetch_add(1);
                const auto end = std::chrono::steady_clock::now() + kBound;
                while (!release_.load() && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(1ms);
                }
                IEskMonitor::Exit(records_[i]);
            });
        }
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (entered_.load() < static_cast<int>(addresses.size()) &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Holders() { Release(); }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;

    bool AllEntered() const { return entered_.load() == static_cast<int>(records_.size()); }
    const std::vector<IEskMonitor*>& Records() const { return records_; }

    void Release() {
        release_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::vector<IEskMonitor*> records_;
    std::atomic<int> entered_{0};
    std::atomic<bool> release_{false};
    std::vector<std::thread> threads_;
};

std::vector<const void*> Addresses(const Objects& objects, int first, int count) {
    std::vector<const void*> addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back(objects.At(first + i));
    }
    return addresses;
}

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
    int32_t size = 0;
    {
        Holders held(Addresses(objects, 10, kHeld));
        ASSERT_TRUE(held.AllEntered());
        // Each address held at the same time has a record of its own.
        const std::set<IEskMonitor*> records(held.Records().begin(), held.Records().end());
        EXPECT_EQ(records.size(), static_cast<size_t>(kHeld));
        size = IEskMonitor::PoolSize();
        EXPECT_GE(size, kHeld);
    }
    Holders again(Addresses(objects, 30, kHeld));
    ASSERT_TRUE(again.AllEntered());
    EXPECT_EQ(IEskMonitor::PoolSize(), size) << "the pool grew although free records were there";
}

TEST(MonitorTest, NewAddressTakesTheFirstFreeRecordFromTheHead) {
    // Each address is entered only after the one before holds its record, so that the records
    // are taken in list order; the one record made for the last address is pushed at the head.
    static char bytes[128];
    const int free = std::max(IEskMonitor::PoolSize(), 5);
    ASSERT_LT(free, static_cast<int>(sizeof bytes) - 1);
    std::vector<std::unique_ptr<Holders>> held;
    for (int i = 0; i <= free; ++i) {
        held.push_back(std::make_unique<Holders>(std::vector<const void*>{&bytes[i]}));
        ASSERT_TRUE(held.back()->AllEntered());
    }
    ASSERT_EQ(IEskMonitor::PoolSize(), free + 1);
    IEskMonitor* grown = held.back()->Records()[0];
    held.clear();
    // Every record is free again: the walk from the head meets the grown one first.
    Holders next(std::vector<const void*>{&bytes[free + 1]});
    ASSERT_TRUE(next.AllEntered());
    EXPECT_EQ(next.Records()[0], grown);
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
    const int count = std::min(IEskMonitor::PoolSize() + 1, 20);
    {
        Holders others(Addresses(objects, 41, count));
        ASSERT_TRUE(others.AllEntered());
        for (IEskMonitor* other : others.Records()) {
            EXPECT_NE(other, record);
        }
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
    {
        Holders first(Addresses(objects, 0, 1));
        if (IEskMonitor::PoolSize() != 5) {
            std::_Exit(11);
        }
        Holders fifth(Addresses(objects, 1, 4));
        if (!fifth.AllEntered() || IEskMonitor::PoolSize() != 5) {
            std::_Exit(12);
        }
        Holders sixth(Addresses(objects, 5, 1));
        if (!sixth.AllEntered() || IEskMonitor::PoolSize() != 6) {
            std::_Exit(13);
        }
        Holders seventh(Addresses(objects, 6, 1));
        if (!seventh.AllEntered() || IEskMonitor::PoolSize() != 7) {
            std::_Exit(14);
        }
    }
    // Seven free records now serve seven new addresses without growth.
    Holders again(Addresses(objects, 20, 7));
    if (!again.AllEntered() || IEskMonitor::PoolSize() != 7) {
        std::_Exit(15);
    }
    again.Release();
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
