/*
 * Checks that a flag holds a separate value for each thread, clear at first, and that using it
 * leaves the caller's Win32 last error as it was.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "eskfoundation/thread/ThreadFlag.h"

using eskfoundation::thread::ThreadFlag;

namespace {

TEST(ThreadFlagTest, EachThreadHasItsOwnValue) {
    static ThreadFlag flag;
    EXPECT_FALSE(flag.IsSet()) << "clear before anyone set it";
    ASSERT_TRUE(flag.Set(true));
    EXPECT_TRUE(flag.IsSet());
    // Both results start as the opposite of what is expected, so a thread body that did nothing
    // would fail the test.
    bool seenElsewhere = true;
    bool setElsewhere = false;
    std::thread other([&] {
        seenElsewhere = flag.IsSet();
        setElsewhere = flag.Set(true) && flag.IsSet();
    });
    other.join();
    EXPECT_FALSE(seenElsewhere) << "a new thread starts clear";
    EXPECT_TRUE(setElsewhere);
    EXPECT_TRUE(flag.IsSet()) << "the other thread's value is its own";
    ASSERT_TRUE(flag.Set(false));
    EXPECT_FALSE(flag.IsSet());
}

TEST(ThreadFlagTest, ReadingAndWritingKeepTheLastError) {
    static ThreadFlag flag;
    // Any non-zero code would do: a stray reset to zero during the calls below then shows.
    SetLastError(ERROR_PIPE_BUSY);
    EXPECT_FALSE(flag.IsSet()) << "the first use takes the slot";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    ASSERT_TRUE(flag.Set(true));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY))
        << "TlsGetValue clears the last error on success; the flag gives it back";
    flag.Set(false);
}

}  // namespace
