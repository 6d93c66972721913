// Stand-in only: closing a named pipe while calls are in flight on it, with the stand-in's close
// hook holding a closing thread inside CloseHandle, where a close that gives up the handle
// first would leave the calls it ends to race with it.
#include <StandinHooks.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "PipeFixture.h"
#include "WaitProbe.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

// Holds the one thread that arms it inside CloseHandle until released (or the bound passes).
class CloseHold {
public:
    CloseHold() {
        current_ = this;
        StandinSetCloseHook(&CloseHold::Hook);
    }
    ~CloseHold() {
        Release();
        StandinSetCloseHook(nullptr);
        current_ = nullptr;
    }
    CloseHold(const CloseHold&) = delete;
    CloseHold& operator=(const CloseHold&) = delete;

    // Called on the thread to hold.
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        holder_ = std::this_thread::get_id();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    static void Hook(HANDLE) {
        CloseHold* self = current_;
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (std::this_thread::get_id() != self->holder_) {
            return;
        }
        self->held_ = true;
        self->changed_.wait_for(lock, kBound, [self] { return self->released_; });
    }

    static inline CloseHold* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id holder_;
    bool held_ = false;
    bool released_ = false;
};

// What a read or a write on a pipe ended with, and how many operations the stand-in still had
// pending on the pipe's handle at that moment (-1 once the handle is closed).
struct Ending {
    std::string outcome;
    int pendingAfter = -2;
};

using WinNamedPipeCloseTest = PipeFixture;

// A read waits with a short timeout; another thread closes the pipe and is held inside
// CloseHandle should it get that far. Whether the read ends by the close or by its timeout, it
// returns only once its transfer has ended: nothing is pending on the handle any more.
TEST_F(WinNamedPipeCloseTest, ACloseUnderAWaitingReadLeavesNothingPending) {
    Connection connection = Connect(false);
    io::IEskNamedPipe* pipe = connection.client;
    pipe->SetTimeout(0.2);
    const HANDLE handle = static_cast<HANDLE>(pipe->Handle());
    CloseHold hold;
    Ending ending;
    std::atomic<bool> readDone{false};
    Worker reader([&] {
        char buffer[16];
        try {
            ending.outcome = "read " + std::to_string(pipe->Read(buffer, sizeof buffer));
        } catch (const io::EskTimeOut&) {
            ending.outcome = "timed out";
        }
        ending.pendingAfter = StandinActiveOperations(handle);
        readDone = true;
    });
    ASSERT_TRUE(WaitUntilBlocked(1));
    std::thread closer([&] {
        hold.Arm();
        pipe->Close();
    });
    // The read ends by the close, or by its own timeout while the closer is held.
    ASSERT_TRUE(WaitFor(readDone));
    hold.Release();
    closer.join();
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(reader.Failure(), "");
    EXPECT_TRUE(ending.outcome == "read 0" || ending.outcome == "timed out") << ending.outcome;
    EXPECT_LE(ending.pendingAfter, 0) << "the read returned with its transfer still pending";
    EXPECT_EQ(StandinActiveOperations(handle), -1) << "the last call closed the handle";
}

// A read and a write of one pipe time out together; each one's close meets the other's. Both
// end (by their timeout, as closed by the other, or, one that starts only after the other's
// close, with the invalid handle of a closed pipe), neither leaves its transfer pending, and the
// handle is closed once both have left.
TEST_F(WinNamedPipeCloseTest, AReadAndAWriteTimingOutTogether) {
    for (bool message : {false, true}) {
        SCOPED_TRACE(message ? "message pipe" : "stream pipe");
        path_ = PipePath(UniqueSuffix(message ? "together-message" : "together-stream"));
        Connection connection = Connect(message);
        io::IEskNamedPipe* pipe = connection.client;
        pipe->SetTimeout(0.2);
        const HANDLE handle = static_cast<HANDLE>(pipe->Handle());
        Ending read;
        Ending write;
        Worker reader([&] {
            char buffer[16];
            try {
                read.outcome = "read " + std::to_string(pipe->Read(buffer, sizeof buffer));
            } catch (const io::EskTimeOut&) {
                read.outcome = "timed out";
            } catch (const system::EskSysError& error) {
                read.outcome = "error " + std::to_string(error.Code());
            }
            read.pendingAfter = StandinActiveOperations(handle);
        });
        Worker writer([&] {
            // Far more than the socket holds, and the peer does not read.
            static const std::string bulk(64 * 1024 * 1024, 'w');
            try {
                pipe->Write(bulk.data(), bulk.size());
                write.outcome = "written";
            } catch (const io::EskTimeOut&) {
                write.outcome = "timed out";
            } catch (const system::EskSysError& error) {
                write.outcome = "error " + std::to_string(error.Code());
            }
            write.pendingAfter = StandinActiveOperations(handle);
        });
        ASSERT_TRUE(reader.Finish());
        ASSERT_TRUE(writer.Finish());
        EXPECT_TRUE(read.outcome == "read 0" || read.outcome == "timed out" ||
                    read.outcome == "error 6")
            << read.outcome;
        EXPECT_TRUE(write.outcome == "error 109" || write.outcome == "timed out" ||
                    write.outcome == "error 6")
            << write.outcome;
        EXPECT_TRUE(read.outcome == "timed out" || write.outcome == "timed out");
        EXPECT_LE(read.pendingAfter, 1) << "at most the other call's transfer";
        EXPECT_LE(write.pendingAfter, 1) << "at most the other call's transfer";
        EXPECT_EQ(StandinActiveOperations(handle), -1);
    }
}

}  // namespace
