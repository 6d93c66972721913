// Descriptors that a wait needs: events and pipe ends hold an eventfd only once a thread has
// polled them, and a wait that finds no descriptor left still ends.
#include <StandinHooks.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"

namespace {

using pipetest::Client;
using pipetest::Connect;
using pipetest::kByteMode;
using pipetest::Record;
using pipetest::Server;
using pipetest::UniqueName;
using pipetest::WaitUntilBlocked;

// UndefinedBehaviorSanitizer checks the dynamic type of a call by probing memory through a
// pipe, which fails without a free descriptor and then reports a wrong type.
extern "C" void __ubsan_handle_dynamic_type_cache_miss() __attribute__((weak));

// The tests that leave no descriptor free.
class WithoutDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
            GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
        }
    }
};

// No further descriptor can be opened while it lives: the gaps below the limit are filled.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int fd = 0;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
            fillers_.push_back(fd);
            if (fd >= 65536) break;
        }
        // The highest filler shows the new limit; the gaps it leaves are filled above.
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(fillers_.empty() ? 0 : fillers_.back() + 1);
        setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~NoFreeDescriptors() {
        setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : fillers_) close(fd);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// The eventfds open in this process.
size_t OpenEventfds() {
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (dirent* entry = readdir(directory)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, length) == "anon_inode:[eventfd]") ++count;
    }
    closedir(directory);
    return count;
}

// A connected pair of overlapped byte-mode ends.
struct Pair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    explicit Pair(const char* tag) {
        const std::string name = UniqueName(tag);
        server = Server(name, kByteMode);
        client = Client(name);
    }
    ~Pair() {
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

TEST(WaitDescriptorTest, EventsAndIdleEndsHoldNoEventfd) {
    constexpr int kCount = 50;
    const size_t before = OpenEventfds();
    std::vector<HANDLE> events;
    for (int i = 0; i < kCount; ++i) {
        events.push_back(CreateEventW(nullptr, i % 2 == 0, FALSE, nullptr));
        ASSERT_NE(events.back(), nullptr) << GetLastError();
    }
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kCount; ++i) {
        pairs.push_back(std::make_unique<Pair>("idle"));
        ASSERT_NE(pairs.back()->client, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(Connect(pairs.back()->server), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    // Over a shared ring each end holds the ring's four wake-up eventfds from its connect on,
    // which the offer passes (the server took it at its connect); nothing more.
    const bool ringed = std::string(StandinSharedMemoryPath(pairs[0]->server)) == "ring";
    const size_t rings = ringed ? 2 * 4 * kCount : 0;
    EXPECT_EQ(OpenEventfds(), before + rings)
        << "events or ends that nobody waited for hold an eventfd";

    // The first wait that polls an event makes its descriptor; later waits reuse it.
    EXPECT_EQ(WaitForSingleObject(events[0], 1), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(OpenEventfds(), before + rings + 1);
    EXPECT_EQ(WaitForSingleObject(events[0], 1), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(OpenEventfds(), before + rings + 1);
    for (HANDLE event : events) CloseHandle(event);
    pairs.clear();
    EXPECT_EQ(OpenEventfds(), before);
}

TEST_F(WithoutDescriptorsTest, AWaitForAnEventStillEndsWhenSet) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD result = WAIT_FAILED;
    {
        NoFreeDescriptors full;
        std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
        ASSERT_TRUE(WaitUntilBlocked(1));
        ASSERT_TRUE(SetEvent(event));
        waiter.join();
    }
    EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
}

// A read pending on a fresh server end, waited for while no descriptor is left by two threads
// (one for the record, one for its event, which polls while the other carries the read),
// whichever way it ends.
struct EndingCase {
    const char* what;
    void (*end)(Pair& pair, OVERLAPPED* record);
    DWORD error;
};

const EndingCase kEndings[] = {
    {"cancelled", [](Pair& pair, OVERLAPPED* record) { CancelIoEx(pair.server, record); },
     ERROR_OPERATION_ABORTED},
    {"peer closed",
     [](Pair& pair, OVERLAPPED*) {
         CloseHandle(pair.client);
         pair.client = INVALID_HANDLE_VALUE;
     },
     ERROR_BROKEN_PIPE},
    {"data came",
     [](Pair& pair, OVERLAPPED*) {
         Record write;
         DWORD count = 0;
         if (!WriteFile(pair.client, "x", 1, &count, &write)) {
             GetOverlappedResult(pair.client, &write, &count, TRUE);
         }
     },
     0},
};

TEST_F(WithoutDescriptorsTest, APendingReadWaitedForEndsWhicheverWayItEnds) {
    for (const EndingCase& c : kEndings) {
        SCOPED_TRACE(c.what);
        Pair pair("ending");
        ASSERT_NE(pair.client, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(Connect(pair.server), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
        Record read;
        char byte = 0;
        DWORD count = 0;
        ASSERT_FALSE(ReadFile(pair.server, &byte, 1, &count, &read));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        BOOL done = FALSE;
        DWORD error = 0;
        DWORD signalled = WAIT_FAILED;
        {
            NoFreeDescriptors full;
            std::thread recordWaiter([&] {
                done = GetOverlappedResult(pair.server, &read, &count, TRUE);
                error = done ? 0 : GetLastError();
            });
            std::thread eventWaiter(
                [&] { signalled = WaitForSingleObject(read.Event(), INFINITE); });
            ASSERT_TRUE(WaitUntilBlocked(2));
            c.end(pair, &read);
            recordWaiter.join();
            eventWaiter.join();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(done, c.error == 0);
        EXPECT_EQ(signalled, static_cast<DWORD>(WAIT_OBJECT_0));
    }
}

}  // namespace
