#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Probe.h"
#include "tests/util/ChildOutput.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/thread/TLS.h"

using eskfoundation::AutoRelease;
using eskfoundation::IEskType;
using eskfoundation::Release;
using eskfoundation::base::AutoReleasePool;
using eskfoundation::base::AutoReleaseScope;
using eskfoundation::base::IEskAutoReleasePool;
using esktest::EventLog;
using esktest::Probe;

// Pools, chunks and thread records come from the global operator new: counting it on the
// thread under test shows which steps touch the heap. Only the thread that switched counting on
// is counted, so gtest's own allocations elsewhere do not disturb the numbers. The thread
// sanitizer's runtime defines operator new itself, so there the counting tests are skipped.
#if defined(__SANITIZE_THREAD__)
#define ESKTEST_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ESKTEST_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef ESKTEST_OWN_OPERATOR_NEW
#define ESKTEST_OWN_OPERATOR_NEW 1
#endif

namespace {

constexpr bool kHeapCounted = ESKTEST_OWN_OPERATOR_NEW != 0;

thread_local bool counting = false;
thread_local long newCount = 0;
thread_local long deleteCount = 0;
thread_local bool failNextNew = false;

}  // namespace

#if ESKTEST_OWN_OPERATOR_NEW
namespace {

void* CountedNew(std::size_t size) {
    if (counting) {
        ++newCount;
    }
    if (failNextNew) {
        failNextNew = false;
        throw std::bad_alloc();
    }
    void* storage = std::malloc(size == 0 ? 1 : size);
    if (storage == nullptr) {
        throw std::bad_alloc();
    }
    return storage;
}

void CountedDelete(void* storage) noexcept {
    if (counting && storage != nullptr) {
        ++deleteCount;
    }
    std::free(storage);
}

}  // namespace

void* operator new(std::size_t size) { return CountedNew(size); }
void* operator new[](std::size_t size) { return CountedNew(size); }
void operator delete(void* storage) noexcept { CountedDelete(storage); }
void operator delete[](void* storage) noexcept { CountedDelete(storage); }
void operator delete(void* storage, std::size_t) noexcept { CountedDelete(storage); }
void operator delete[](void* storage, std::size_t) noexcept { CountedDelete(storage); }
#endif

namespace {

class HeapCounter {
public:
    HeapCounter() {
        newCount = 0;
        deleteCount = 0;
        counting = true;
    }
    ~HeapCounter() { counting = false; }
    long News() const { return newCount; }
    long Deletes() const { return deleteCount; }
};

std::vector<std::string> Names(const std::vector<int>& numbers) {
    std::vector<std::string> names;
    for (int n : numbers) {
        // Appended rather than "~" + ...: g++ 12 at -O3 warns falsely about that operator+.
        std::string name = "~";
        name += std::to_string(n);
        names.push_back(name);
    }
    return names;
}

// Runs `body` on a new thread and waits for it, so that the thread's exit has run.
template <class F>
void OnNewThread(F body) {
    std::thread thread(body);
    thread.join();
}

TEST(AutoReleasePoolTest, ReleasesInAutoreleaseOrderUpToOneChunk) {
    EventLog log;
    IEskAutoReleasePool* pool = AutoReleasePool::Push();
    for (int i = 1; i <= AutoReleasePool::kChunkSlots; ++i) {
        AutoRelease(new Probe(&log, std::to_string(i)));
    }
    EXPECT_TRUE(log.Take().empty()) << "nothing is released before the pool drains";
    pool->Pop();
    std::vector<int> expected;
    for (int i = 1; i <= AutoReleasePool::kChunkSlots; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(log.Take(), Names(expected));
}

// Records its number without allocating, so that the heap counts see only the pools.
class Numbered : public IEskType {
public:
    Numbered(std::vector<int>* order, int number) : order_(order), number_(number) {}
    ~Numbered() override { order_->push_back(number_); }

private:
    std::vector<int>* order_;
    int number_;
};

TEST(AutoReleasePoolTest, SecondChunkIsReleasedFirstAndFreed) {
    OnNewThread([] {
        AutoReleasePool::Push()->Pop();  // the thread's record and outermost pool now exist
        std::vector<int> order;
        order.reserve(256);
        std::vector<Numbered*> objects;
        for (int i = 1; i <= 128; ++i) {
            objects.push_back(new Numbered(&order, i));
        }

        HeapCounter heap;
        IEskAutoReleasePool* pool = AutoReleasePool::Push();
        for (int i = 0; i < 127; ++i) {
            AutoRelease(objects[i]);
        }
        const long before = heap.News();
        AutoRelease(objects[127]);
        const long after = heap.News();
        pool->Pop();
        if (kHeapCounted) {
            EXPECT_EQ(before, 0) << "127 objects fit the pool's own chunk";
            EXPECT_EQ(after, 1) << "the 128th needs exactly one more chunk";
            EXPECT_EQ(heap.Deletes(), 1) << "the extra chunk is freed by the drain";
        }

        std::vector<int> expected = {128};
        for (int i = 1; i <= 127; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(order, expected);
    });
}

TEST(AutoReleasePoolTest, SteadyPushAndPopDoNotTouchTheHeap) {
    if (!kHeapCounted) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    OnNewThread([] {
        AutoReleasePool::Push()->Pop();
        std::vector<int> order;
        order.reserve(256);
        std::vector<Numbered*> objects;
        for (int i = 0; i < 200; ++i) {
            objects.push_back(new Numbered(&order, i));
        }
        HeapCounter heap;
        for (Numbered* object : objects) {
            IEskAutoReleasePool* pool = AutoReleasePool::Push();
            AutoRelease(object);
            pool->Pop();
        }
        EXPECT_EQ(heap.News(), 0);
        EXPECT_EQ(heap.Deletes(), 0);
        EXPECT_EQ(order.size(), 200u) << "each frame released its object";
    });
}

TEST(AutoReleasePoolTest, OutermostPoolIsReusedAndIdleBetweenCalls) {
    OnNewThread([] {
        EventLog log;
        IEskAutoReleasePool* first = AutoReleasePool::Push();
        first->Pop();
        IEskAutoReleasePool* second = AutoReleasePool::Push();
        EXPECT_EQ(second, first) << "the idle outermost pool is reused";
        second->Pop();

        // Between calls the idle pool still collects; the next frame's Pop releases it.
        AutoRelease(new Probe(&log, "between"));
        EXPECT_TRUE(log.Take().empty());
        IEskAutoReleasePool* third = AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "inside"));
        third->Pop();
        EXPECT_EQ(log.Take(), (std::vector<std::string>{"~between", "~inside"}));
    });
}

TEST(AutoReleasePoolTest, NestedPoolsDrainInnermostFirst) {
    EventLog log;
    IEskAutoReleasePool* outer = AutoReleasePool::Push();
    AutoRelease(new Probe(&log, "outer"));
    IEskAutoReleasePool* inner = AutoReleasePool::Push();
    EXPECT_NE(inner, outer);
    AutoRelease(new Probe(&log, "inner"));
    inner->Pop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~inner"}) << "a nested Pop drains only it";
    AutoRelease(new Probe(&log, "outer again"));
    outer->Pop();
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"~outer", "~outer again"}));
    IEskAutoReleasePool* next = AutoReleasePool::Push();
    EXPECT_EQ(next, outer) << "after the nested pool went, the outer one is current again";
    next->Pop();
}

TEST(AutoReleasePoolTest, PopOfOuterPoolClosesUnpoppedNestedPools) {
    EventLog log;
    IEskAutoReleasePool* outer = AutoReleasePool::Push();
    AutoRelease(new Probe(&log, "outer"));
    AutoReleasePool::Push();
    AutoRelease(new Probe(&log, "middle"));
    AutoReleasePool::Push();
    AutoRelease(new Probe(&log, "inner"));
    outer->Pop();
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"~inner", "~middle", "~outer"}));
    IEskAutoReleasePool* next = AutoReleasePool::Push();
    EXPECT_EQ(next, outer);
    next->Pop();
}

// An outermost pool that was given nothing may still have nested pools above it that their
// frames never popped: its Pop must close them too, and only then leave it idle.
TEST(AutoReleasePoolTest, PopWithNothingAddedStillClosesUnpoppedNestedPools) {
    OnNewThread([] {
        EventLog log;
        IEskAutoReleasePool* outer = AutoReleasePool::Push();
        IEskAutoReleasePool* popped = AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "popped"));
        popped->Pop();
        EXPECT_EQ(log.Take(), std::vector<std::string>{"~popped"});
        AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "middle"));
        AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "inner"));
        outer->Pop();
        EXPECT_EQ(log.Take(), (std::vector<std::string>{"~inner", "~middle"}));

        IEskAutoReleasePool* next = AutoReleasePool::Push();
        EXPECT_EQ(next, outer) << "the outermost pool is current and idle again";
        AutoRelease(new Probe(&log, "next"));
        next->Pop();
        EXPECT_EQ(log.Take(), std::vector<std::string>{"~next"});
        EXPECT_EQ(AutoReleasePool::Push(), outer) << "a nested pool was not left behind";
        outer->Pop();
    });
}

// Its destructor autoreleases another object, which a draining pool must release at once.
class Chained : public IEskType {
public:
    Chained(EventLog* log, IEskType* next) : log_(log), next_(next) {}
    ~Chained() override {
        log_->Add("~chained begin");
        AutoRelease(next_);
        log_->Add("~chained end");
    }

private:
    EventLog* log_;
    IEskType* next_;
};

TEST(AutoReleasePoolTest, ObjectAutoreleasedDuringDrainIsReleasedAtOnce) {
    EventLog log;
    IEskAutoReleasePool* pool = AutoReleasePool::Push();
    AutoRelease(new Chained(&log, new Probe(&log, "next")));
    pool->Pop();
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"~chained begin", "~next", "~chained end"}));
}

TEST(AutoReleasePoolTest, ScopePopsOnlyWhenStillSet) {
    EventLog log;
    try {
        AutoReleaseScope scope(AutoReleasePool::Push());
        AutoRelease(new Probe(&log, "unwound"));
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~unwound"}) << "the scope popped";

    IEskAutoReleasePool* pool = AutoReleasePool::Push();
    {
        AutoReleaseScope scope(pool);
        scope.Clear();
    }
    AutoRelease(new Probe(&log, "kept"));
    EXPECT_TRUE(log.Take().empty()) << "a cleared scope does not pop";
    pool->Pop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~kept"});
}

// The warning goes to the process's standard error handle, so it is read in a child process
// whose standard error the test framework collects. The child's exit code carries what it saw
// of the counts: 0 when both objects kept their count and neither was destroyed (the test
// then releases them itself).
TEST(AutoReleasePoolDeathTest, NoPoolLeaksWithAWarningPerObject) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventLog log;
            Probe* first = new Probe(&log, "first");
            Probe* second = new Probe(&log, "second");
            bool returned = false;
            OnNewThread(
                [&] { returned = AutoRelease(first) == first && AutoRelease(second) == second; });
            const bool untouched = first->RefCount() == 1 && second->RefCount() == 1;
            const bool alive = log.Take().empty();
            Release(first);
            Release(second);
            std::exit(returned && untouched && alive ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        esktest::ContainsPattern(
            "^[0-9: -]+ : ERROR \\*\\*\\* IEskAutoReleasePool: Object [0-9A-F]{16} of class "
            "esktest::Probe autoreleased with no pool in place - just leaking\r\n"
            "[0-9: -]+ : ERROR \\*\\*\\* IEskAutoReleasePool: Object [0-9A-F]{16} of class "
            "esktest::Probe autoreleased with no pool in place - just leaking\r\n$"));
}

TEST(AutoReleasePoolTest, ThreadExitDrainsThePool) {
    EventLog log;
    OnNewThread([&] {
        AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "a"));
        AutoRelease(new Probe(&log, "b"));
    });
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"~a", "~b"}));
}

TEST(AutoReleasePoolTest, ThreadExitDrainsTheIdlePool) {
    EventLog log;
    OnNewThread([&] {
        AutoReleasePool::Push()->Pop();
        AutoRelease(new Probe(&log, "idle"));
    });
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~idle"});
}

TEST(AutoReleasePoolTest, ThreadExitDestroysEveryUnpoppedPool) {
    EventLog log;
    OnNewThread([&] {
        AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "outer"));
        AutoReleasePool::Push();
        AutoRelease(new Probe(&log, "inner"));
    });
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"~inner", "~outer"}));
}

TEST(AutoReleasePoolTest, ThreadExitLeavesTheStaticRecordAlone) {
    // The test runs on the thread that loaded the library.
    ASSERT_TRUE(eskfoundation::thread::TLS::IsStaticRecord(eskfoundation::thread::TLS::Slots()));
    EventLog log;
    IEskAutoReleasePool* pool = AutoReleasePool::Push();
    AutoRelease(new Probe(&log, "kept"));
    eskfoundation::thread::TLS::ThreadDetach();
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(eskfoundation::thread::TLS::IsStaticRecord(eskfoundation::thread::TLS::Slots()));
    pool->Pop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~kept"});
}

// Writes to standard error when destroyed, where a process-exit test can see it.
class ExitWitness : public IEskType {
public:
    ~ExitWitness() override { std::fputs("witness released at exit\n", stderr); }
};

TEST(AutoReleasePoolDeathTest, ProcessExitDrainsTheStaticRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AutoReleasePool::Push();
            AutoRelease(new ExitWitness());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "witness released at exit");
}

// Ends the process with a code of its own when destroyed.
class ForeignWitness : public IEskType {
public:
    ~ForeignWitness() override { std::_Exit(3); }
};

// Writes to standard error when destroyed, naming itself apart from ExitWitness.
class NestedExitWitness : public IEskType {
public:
    ~NestedExitWitness() override { std::fputs("nested witness released at exit\n", stderr); }
};

// The exit handler of the static record runs on whichever thread calls exit: it must dispose
// of every pool of the loading thread's record, innermost first, and leave the exiting thread's
// own pools alone.
TEST(AutoReleasePoolDeathTest, ProcessExitOnAnotherThreadDisposesOnlyTheStaticRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AutoReleasePool::Push();
            AutoRelease(new ExitWitness());
            AutoReleasePool::Push();
            AutoRelease(new NestedExitWitness());
            std::thread exiting([] {
                AutoReleasePool::Push();
                AutoRelease(new ForeignWitness());
                std::exit(0);
            });
            exiting.join();
        },
        testing::ExitedWithCode(0), "nested witness released at exit\r?\nwitness released at exit");
}

TEST(AutoReleasePoolDeathTest, FailedBookkeepingEndsTheProcess) {
    if (!kHeapCounted) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EventLog log;
    EXPECT_DEATH(
        {
            IEskAutoReleasePool* pool = AutoReleasePool::Push();
            for (int i = 0; i < AutoReleasePool::kChunkSlots; ++i) {
                AutoRelease(new Probe(&log, "p"));
            }
            failNextNew = true;
            AutoRelease(new Probe(&log, "needs a chunk"));
            pool->Pop();
        },
        esktest::ContainsPattern(
            "Fatal error in eskfoundation::IEskType::AutoRelease\r?\n[^\n]* - std::bad_alloc"));
}

TEST(AutoReleasePoolTest, PushReportsAFailedAllocation) {
    if (!kHeapCounted) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    OnNewThread([] {
        failNextNew = true;
        EXPECT_THROW(AutoReleasePool::Push(), std::bad_alloc);
        IEskAutoReleasePool* pool = AutoReleasePool::Push();
        EXPECT_NE(pool, nullptr) << "a later Push succeeds";
        pool->Pop();
    });
}

}  // namespace
