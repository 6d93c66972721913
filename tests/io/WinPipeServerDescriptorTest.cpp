// Stand-in only: the pipe server when the process runs out of descriptors, with the
// descriptor limit lowered so that exactly the next few can be opened.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PipeFixture.h"
#include "ServerChecks.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/thread/Monitor.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

std::string Expected(const std::string& call, DWORD code) {
    return call + " failed <" + std::to_string(code) + ": " + SystemText(code) + ">";
}

// UndefinedBehaviorSanitizer checks the dynamic type of a call by probing memory through a
// pipe, which fails without a free descriptor and then reports a wrong type.
extern "C" void __ubsan_handle_dynamic_type_cache_miss() __attribute__((weak));

class WinPipeServerDescriptorTest : public PipeFixture {
protected:
    void SetUp() override {
        if (&__ubsan_handle_dynamic_type_cache_miss != nullptr) {
            GTEST_SKIP() << "the sanitizer's type check needs free descriptors";
        }
    }
};

// Lets the process open exactly `more` further descriptors while it lives: the gaps below the
// highest open descriptor are filled first, so that the next `more` numbers are the free ones.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int more) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int highest = HighestOpen();
        for (int fd = 0; fd < highest; ++fd) {
            if (fcntl(fd, F_GETFD) < 0) fillers_.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(highest + 1 + more);
        setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~DescriptorLimit() {
        setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : fillers_) close(fd);
    }

private:
    static int HighestOpen() {
        int highest = -1;
        DIR* directory = opendir("/proc/self/fd");
        const int own = directory != nullptr ? dirfd(directory) : -1;
        while (dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
            const int fd = atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own && fd > highest) highest = fd;
        }
        if (directory != nullptr) closedir(directory);
        return highest;
    }

    rlimit saved_{};
    std::vector<int> fillers_;
};

// Monitor records hold events: made before descriptors run out, they are free for reuse.
void WarmMonitors() {
    int objects[16];
    std::vector<std::unique_ptr<thread::EskSynchronized>> held;
    for (int& object : objects) held.push_back(std::make_unique<thread::EskSynchronized>(&object));
}

TEST_F(WinPipeServerDescriptorTest, ConnectWithoutADescriptorFailsTheInstanceNotTheServer) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
    client->SetTimeout(kPipeTimeout);
    WarmMonitors();
    {
        DescriptorLimit none(0);
        try {
            server->Accept();
            ADD_FAILURE() << "Accept returned without a descriptor for the connection";
        } catch (const system::EskSysError& error) {
            EXPECT_EQ(error.Code(), 4);
            EXPECT_EQ(Text(error), Expected("ConnectNamedPipe()", 4));
        }
    }
    EXPECT_TRUE(server->IsOpen());
    char buffer[8];
    EXPECT_EQ(client->Read(buffer, sizeof buffer), 0)
        << "its instance went: the client sees the end";
    ExpectRecovery(server, Name(), WhenMissing::kRetry);
}

TEST_F(WinPipeServerDescriptorTest, NextInstanceWithoutDescriptorsKeepsTheConnectionAndRecovers) {
    io::IEskPipeServer* server = io::CreateStreamServer(Name(), 4096, 4096);
    io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
    WarmMonitors();
    // One descriptor for the accepted socket, then one more each time until the connection can
    // be made: then none is left for the next instance.
    io::IEskNamedPipe* accepted = nullptr;
    for (int more = 1; more < 32 && accepted == nullptr; ++more) {
        DescriptorLimit limit(more);
        // Without a watchdog, whose thread would need descriptors: the client is there already.
        try {
            accepted = Cast<io::IEskNamedPipe>(server->Accept());
        } catch (const system::EskSysError&) {
            // Too few for the connection itself: the server keeps the connected instance.
        }
    }
    ASSERT_NE(accepted, nullptr);
    {
        DescriptorLimit none(0);
        try {
            server->Accept();
            ADD_FAILURE() << "Accept returned without a descriptor to make an instance";
        } catch (const system::EskSysError& error) {
            EXPECT_EQ(error.Code(), 4) << "a full descriptor table is not a lack of memory";
            EXPECT_EQ(Text(error), Expected("CreateNamedPipeW('" + Path() + "')", 4));
        }
        EXPECT_TRUE(server->IsOpen());
    }
    ExpectConnected(client, accepted, "kept");
    ExpectRecovery(server, Name(), WhenMissing::kRetry);
}

}  // namespace
