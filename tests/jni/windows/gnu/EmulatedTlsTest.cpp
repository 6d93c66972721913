// The thread-local variables that GCC for Windows emulates, kept by the DLL's own
// __emutls_get_address, which this program links in place of libgcc's.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <thread>

namespace {

thread_local int counter = 7;
thread_local char scratch[64];

// Each reaches a variable in its own way; the calls leave the last error to the caller.
void FirstOnItsThread() { counter += 1; }
void AgainOnItsThread() {
    counter += 1;
    counter += 1;
}
void ZeroedAndAligned() { scratch[0] = 'x'; }

TEST(EmulatedTlsTest, ReachingAVariableLeavesTheLastErrorAsItWas) {
    // A failed call's GetLastError may come after the code reached a thread-local variable (an
    // exception's state is one), as it may with the system's own thread-local storage.
    const struct {
        void (*reach)();
        const char* why;
    } rows[] = {
        {&FirstOnItsThread, "the thread's first variable: its block is made"},
        {&AgainOnItsThread, "a variable the thread has already reached"},
        {&ZeroedAndAligned, "a variable without an initial value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        DWORD seen = 0;
        std::thread thread([&] {
            SetLastError(ERROR_ACCESS_DENIED);
            row.reach();
            seen = GetLastError();
        });
        thread.join();
        EXPECT_EQ(seen, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST(EmulatedTlsTest, EachThreadStartsFromTheInitialValueAndKeepsItsOwn) {
    counter = 100;
    int other = 0;
    std::thread thread([&] {
        other = counter;
        counter = 5;
    });
    thread.join();
    EXPECT_EQ(other, 7);
    EXPECT_EQ(counter, 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&scratch) % alignof(decltype(scratch)), 0u);
}

}  // namespace
