// The fixture of the pipe tests: a pool for the test's objects, a pipe name of its own, and
// bounded helpers for connecting and for work on other threads.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "PipeTestSupport.h"
#include "eskfoundation/base/Cast.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/PipeServerSettings.h"

namespace pipetest {

// Runs `action` on a thread of its own once the bound has passed, unless destroyed before: it
// unblocks whatever a broken build would leave hanging, so that the test fails instead.
class Watchdog {
public:
    explicit Watchdog(std::function<void()> action)
        : action_(std::move(action)), thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool Fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kBound, [this] { return done_; })) {
            fired_ = true;
            lock.unlock();
            ThreadPool pool;
            try {
                action_();
            } catch (...) {
                // The test fails on its own assertions; the action only unblocks it.
            }
        }
    }

    std::function<void()> action_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// The settings of CreateMessageServer (`message`) or CreateStreamServer with small buffers: one
// listening instance, no instance limit.
inline eskfoundation::io::PipeServerSettings OneInstance(bool message) {
    eskfoundation::io::PipeServerSettings settings;
    settings.sendBufferSize = 4096;
    settings.recvBufferSize = 4096;
    settings.pipeMode =
        message ? eskfoundation::io::kMessageServerMode : eskfoundation::io::kStreamServerMode;
    settings.firstInstance = message;
    return settings;
}

class PipeFixture : public ::testing::Test {
protected:
    PipeFixture()
        : path_(PipePath(
              UniqueSuffix(::testing::UnitTest::GetInstance()->current_test_info()->name()))) {}

    // A new string for the test's pipe path, borrowed from the test's pool.
    eskfoundation::data::IEskString* Name() const { return String(path_); }
    const std::string& Path() const { return path_; }

    struct Connection {
        eskfoundation::io::IEskPipeServer* server;
        eskfoundation::io::IEskNamedPipe* client;
        eskfoundation::io::IEskNamedPipe* accepted;
    };

    // A server, a client connected to it and the accepted server end, message or stream, all
    // with the bounded pipe timeout.
    Connection Connect(bool message) {
        Connection connection{};
        connection.server = message ? eskfoundation::io::CreateMessageServer(Name(), 65536, 65536)
                                    : eskfoundation::io::CreateStreamServer(Name(), 65536, 65536);
        connection.client = message ? eskfoundation::io::CreateMessagePipe(Name())
                                    : eskfoundation::io::CreateStreamPipe(Name(), 3);
        connection.accepted = Accept(connection.server);
        connection.client->SetTimeout(kPipeTimeout);
        connection.accepted->SetTimeout(kPipeTimeout);
        return connection;
    }

public:
    // Accept, ended by closing the server should it not return within the bound.
    static eskfoundation::io::IEskNamedPipe* Accept(eskfoundation::io::IEskPipeServer* server) {
        Watchdog watchdog([server] { server->Close(); });
        return eskfoundation::Cast<eskfoundation::io::IEskNamedPipe>(server->Accept());
    }

protected:
    ThreadPool pool_;
    std::string path_;
};

// Runs `work` on a thread with its own pool and keeps what it raised as text.
class Worker {
public:
    explicit Worker(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              ThreadPool pool;
              try {
                  work();
              } catch (const eskfoundation::base::IEskException& exception) {
                  failure_ = "raised: " + Text(exception);
              }
              done_ = true;
          }) {}
    ~Worker() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits, within the bound, for the work to end; true when it did.
    bool Finish() {
        if (!WaitFor(done_)) {
            return false;
        }
        thread_.join();
        return true;
    }
    const std::string& Failure() const { return failure_; }

private:
    std::atomic<bool> done_{false};
    std::string failure_;
    std::thread thread_;
};

}  // namespace pipetest
