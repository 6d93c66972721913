// Thread-local slots, the thread-detach callback, last errors and critical sections.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs short-lived threads that write what they observe into locals of the test, which checks them
// only after joining. The slot made here is allocated on first use, never freed, and shared by the
// detach callback and two of the tests. The callback, once registered, stays in place for later
// tests and appends to one locked list, so each detach test clears that list before it starts its
// threads. Records are complete after the joins because the callback runs on the ending thread
// itself.
DWORD SharedSlot() {
    static const DWORD slot = TlsAlloc();
    return slot;
}

// What the detach callback saw, per call.
struct DetachRecord {
    std::thread::id thread;
    DWORD reason;
    void* value;
    DWORD lastError;
};

std::mutex detachLock;
std::vector<DetachRecord> detachRecords;

VOID NTAPI RecordDetach(PVOID, DWORD reason, PVOID) {
    void* value = TlsGetValue(SharedSlot());
    // Read straight after TlsGetValue, before any other call can change it, so the record holds
    // the outcome of that lookup.
    const DWORD error = GetLastError();
    // Several threads can end at the same time, each running this callback, so the append needs
    // the lock.
    std::lock_guard<std::mutex> guard(detachLock);
    detachRecords.push_back({std::this_thread::get_id(), reason, value, error});
}

void RegisterOnce() {
    // Both detach tests call this, in whichever order they run; the flag keeps the callback
    // registered a single time, as the exact record counts expect.
    static std::once_flag once;
    std::call_once(once, [] { StandinRegisterTlsCallback(&RecordDetach); });
}

TEST(TlsTest, ValuesArePerThreadAndStartNull) {
    const DWORD slot = SharedSlot();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 0;
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    // Starts non-null so that a null result proves the other thread really read an empty slot.
    void* seenElsewhere = &mine;
    DWORD errorElsewhere = 99;
    std::thread other([&] {
        // A fresh thread's last error is already 0; setting 42 first shows that TlsGetValue is
        // what clears it.
        SetLastError(42);
        seenElsewhere = TlsGetValue(slot);
        errorElsewhere = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenElsewhere, nullptr);
    EXPECT_EQ(errorElsewhere, 0u) << "a successful TlsGetValue clears the last error";
    SetLastError(7);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_EQ(GetLastError(), 0u);
    // The slot outlives this test, so the main thread must not keep a pointer to the local `mine`
    // in it.
    ASSERT_TRUE(TlsSetValue(slot, nullptr));
}

TEST(TlsTest, BadSlotsFailWithInvalidParameter) {
    const DWORD freed = TlsAlloc();
    ASSERT_NE(freed, TLS_OUT_OF_INDEXES);
    ASSERT_TRUE(TlsFree(freed));
    const struct {
        DWORD slot;
        const char* why;
    } rows[] = {
        {freed, "a freed slot"},
        {1000, "a slot beyond the table"},
        {TLS_OUT_OF_INDEXES, "the failure value itself"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Null is also a valid stored value, so only the last error tells failure apart; it is
        // reset to show that this call sets it.
        SetLastError(0);
        EXPECT_EQ(TlsGetValue(row.slot), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Without this second reset, the error left by TlsGetValue would satisfy the check after
        // TlsSetValue.
        SetLastError(0);
        int value = 0;
        EXPECT_FALSE(TlsSetValue(row.slot, &value));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(TlsFree(freed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const DWORD next = TlsAlloc();
    EXPECT_NE(next, freed) << "a freed slot is not handed out again";
    TlsFree(next);
}

TEST(TlsTest, DetachCallbackRunsOncePerEndingThreadWithAValue) {
    RegisterOnce();
    const DWORD slot = SharedSlot();
    {
        std::lock_guard<std::mutex> guard(detachLock);
        detachRecords.clear();
    }
    constexpr int kThreads = 8;
    // Only the addresses serve, as distinct markers; the elements are never read.
    int values[kThreads];
    std::thread::id withValue[kThreads];
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            withValue[i] = std::this_thread::get_id();
            // Set, replace and set again: the callback still runs once.
            TlsSetValue(slot, &values[(i + 1) % kThreads]);
            // The last value stored is the one reported: thread 7 first stores &values[0], then
            // &values[7], and its record must hold the latter.
            TlsSetValue(slot, &values[i]);
            ready.fetch_add(1);
        });
    }
    // Threads whose value ends null are not reported, nor threads that never stored one.
    std::thread nulled([&] {
        TlsSetValue(slot, &values[0]);
        TlsSetValue(slot, nullptr);
    });
    std::thread untouched([] { SetLastError(3); });
    // Joining begins only after all ten threads have started, so no thread id can be reused and
    // match two threads.
    for (std::thread& thread : threads) thread.join();
    nulled.join();
    untouched.join();

    std::lock_guard<std::mutex> guard(detachLock);
    // Eight records for ten threads: the nulled and the untouched one must add none.
    ASSERT_EQ(detachRecords.size(), static_cast<size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        // Counting matches, rather than stopping at the first, also catches a thread reported
        // twice.
        int matches = 0;
        for (const DetachRecord& record : detachRecords) {
            if (record.thread == withValue[i]) {
                ++matches;
                EXPECT_EQ(record.reason, DLL_THREAD_DETACH);
                EXPECT_EQ(record.value, &values[i]) << "the callback sees the thread's own value";
                EXPECT_EQ(record.lastError, 0u);
            }
        }
        EXPECT_EQ(matches, 1);
    }
}

// Slots of every index hold values per thread, however many are in use, and a thread whose only
// value lies in a late slot is still reported at its end.
TEST(TlsTest, EverySlotHoldsAValuePerThreadAndReportsTheDetach) {
    RegisterOnce();
    std::vector<DWORD> slots;
    for (int i = 0; i < 16; ++i) {
        const DWORD slot = TlsAlloc();
        ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
        slots.push_back(slot);
    }
    {
        std::lock_guard<std::mutex> guard(detachLock);
        detachRecords.clear();
    }
    int values[16];
    for (size_t i = 0; i < slots.size(); ++i) {
        // Filling the slots on the main thread first makes the nulls seen by the other thread
        // meaningful.
        ASSERT_TRUE(TlsSetValue(slots[i], &values[i]));
    }
    std::thread::id lateOnly;
    std::vector<void*> seenElsewhere;
    void* lateSeen = nullptr;
    std::thread other([&] {
        lateOnly = std::this_thread::get_id();
        for (DWORD slot : slots) seenElsewhere.push_back(TlsGetValue(slot));
        int mine = 0;
        TlsSetValue(slots.back(), &mine);
        lateSeen = TlsGetValue(slots.back());
        // Ends with a value in the last slot only.
        TlsSetValue(slots.back(), &values[0]);
    });
    other.join();
    EXPECT_EQ(seenElsewhere, std::vector<void*>(slots.size(), nullptr));
    // Compared with null only, since `mine` ended with its thread.
    EXPECT_NE(lateSeen, nullptr);
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TlsGetValue(slots[i]), &values[i]);
        EXPECT_TRUE(TlsSetValue(slots[i], nullptr));
        EXPECT_EQ(TlsGetValue(slots[i]), nullptr);
    }
    {
        std::lock_guard<std::mutex> guard(detachLock);
        ASSERT_EQ(detachRecords.size(), 1u);
        // The record's value is not checked: the callback reads the shared slot, where this thread
        // stored nothing.
        EXPECT_EQ(detachRecords[0].thread, lateOnly);
    }
    for (DWORD slot : slots) TlsFree(slot);
}

TEST(LastErrorTest, IsPerThread) {
    SetLastError(ERROR_BROKEN_PIPE);
    // Starts at 1 so that the expected 0 must come from the new thread, which does not inherit
    // ERROR_BROKEN_PIPE.
    DWORD seenElsewhere = 1;
    std::thread other([&] {
        seenElsewhere = GetLastError();
        SetLastError(ERROR_PIPE_BUSY);
    });
    other.join();
    EXPECT_EQ(seenElsewhere, 0u) << "a new thread starts with no error";
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST(CriticalSectionTest, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    // Raises the depth from 2 to 3; the leave below brings it back to 2.
    EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the owner enters again";
    LeaveCriticalSection(&section);
    bool enteredElsewhere = true;
    std::thread([&] {
        // Tries instead of entering, because a blocking enter would never return while the main
        // thread holds the section and waits in join.
        enteredElsewhere = TryEnterCriticalSection(&section);
        if (enteredElsewhere) LeaveCriticalSection(&section);
    }).join();
    EXPECT_FALSE(enteredElsewhere) << "held twice, left once: still owned";
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        enteredElsewhere = TryEnterCriticalSection(&section);
        if (enteredElsewhere) LeaveCriticalSection(&section);
    }).join();
    EXPECT_TRUE(enteredElsewhere) << "left as often as entered: free";

    // Mutual exclusion under contention: unsynchronised increments inside stay exact.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
                // Yields with the section released, at i = 0, 1000, up to 9000, to vary how the
                // threads interleave.
                if (i % 1000 == 0) SwitchToThread();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Four threads times 10000 increments; a lost update would leave less.
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&section);
}

}  // namespace
