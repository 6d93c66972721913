// The process's completion engine over pipe handles: every operation started reports once, on
// one of the engine's few threads, whether it pends, completes at once, fails at once or is
// cancelled.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "eskfoundation/io/WinCompletionEngine.h"

namespace {

using eskfoundation::io::WinCompletion;
using eskfoundation::io::WinCompletionEngine;
using pipetest::PipePath;
using pipetest::UniqueSuffix;
using pipetest::Utf16;

// The threads that ran completions, and how many completions have run.
class Completions {
public:
    // Runs on the thread whose completion is being counted. The thread's id and the count change
    // under one lock, so a test that sees the new count finds the id in Threads() too.
    void Ran() {
        std::lock_guard<std::mutex> guard(lock_);
        threads_.insert(std::this_thread::get_id());
        ++count_;
        changed_.notify_all();
    }
    // True once `count` completions have run, false after the tests' bound.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        // The count never goes down, so a wait that starts after the completions have run returns
        // true at once. More completions than asked for also satisfy it; a test that needs an
        // exact number checks that separately.
        return changed_.wait_for(guard, pipetest::kBound, [&] { return count_ >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    // Returns a copy, which the caller can examine without the lock while further completions run.
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::thread::id> threads_;
    size_t count_ = 0;
};

// Records each outcome it is given.
class Recorder final : public WinCompletion {
public:
    explicit Recorder(Completions& completions) : completions_(completions) {}
    // The outcome is stored before Ran() wakes the test, so a test whose WaitFor succeeded finds
    // it in Outcomes(). The inner block releases this object's lock first, so the two locks are
    // not held together.
    void Completed(DWORD error, DWORD count) noexcept override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            outcomes_.push_back({error, count});
        }
        completions_.Ran();
    }
    std::vector<std::pair<DWORD, DWORD>> Outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }

private:
    // Held by reference: the Completions object must outlive the recorder and the operation that
    // reports to it.
    Completions& completions_;
    std::mutex lock_;
    std::vector<std::pair<DWORD, DWORD>> outcomes_;
};

// Both ends of one pipe. The server end is made by the constructor and is overlapped, for the
// engine; the client end is synchronous, for plain blocking calls of the test. Open is separate so
// that a test can start a connect before or after its client comes. A failed creation leaves
// INVALID_HANDLE_VALUE, which the tests check.
struct Pipe {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    std::u16string path;

    explicit Pipe(bool message) : path(Utf16(PipePath(UniqueSuffix("engine")))) {
        const DWORD mode = message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
        server = CreateNamedPipeW(reinterpret_cast<LPCWSTR>(path.c_str()),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    }
    void Open(bool message) {
        client = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                             0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE && message) {
            // A client handle starts in byte read mode even on a message pipe. Without this switch
            // the client's reads would ignore the message boundaries.
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
        }
    }
    ~Pipe() {
        // A test that closes the client itself sets the member back to INVALID_HANDLE_VALUE,
        // otherwise the handle would be closed a second time here.
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
};

// A server end that echoes what it reads until its client goes: a read, then a write of what it
// read, then the next read, each started from the completion of the one before.
class Echo final : public WinCompletion {
public:
    Echo(HANDLE handle, Completions& completions) : handle_(handle), completions_(completions) {}
    // Starts one read into the object's own buffer. One operation is outstanding at a time, so
    // reads and writes share the buffer without a lock; the object has to stay in place until its
    // last outcome has come.
    void Begin() { WinCompletionEngine::Process().Read(handle_, buffer_, sizeof buffer_, *this); }
    // reading_ tells which operation has just ended. For "round 0 pipe 7" the read ends with a
    // count of 14 and a write of 14 bytes starts; when that ends, the echo is counted and the next
    // read starts. Any error leaves the cycle and starts nothing more.
    void Completed(DWORD error, DWORD count) noexcept override {
        if (reading_ && error == ERROR_SUCCESS) {
            // Changed before the write starts, because the write's completion may run on another
            // engine thread before this call has returned.
            reading_ = false;
            WinCompletionEngine::Process().Write(handle_, buffer_, count, *this);
            return;
        }
        if (!reading_ && error == ERROR_SUCCESS) {
            ++echoed_;
            reading_ = true;
            Begin();
            return;
        }
        // The client has gone, or something failed: the last outcome is kept and counted.
        last_ = error;
        // Called after last_ is set: the lock inside Ran() makes last_ and echoed_ visible to the
        // test thread that wakes in WaitFor.
        completions_.Ran();
    }
    DWORD Last() const { return last_; }
    int Echoed() const { return echoed_; }

private:
    HANDLE handle_;
    Completions& completions_;
    char buffer_[256];
    bool reading_ = true;
    int echoed_ = 0;
    DWORD last_ = 0;
};

TEST(WinCompletionEngineTest, ManyPipesEchoOnTheEnginesFewThreads) {
    // 48 pipes with 3 rounds make 144 echoes, but an Echo calls Ran() once, at its end, so the
    // test waits for 48 completions.
    constexpr size_t kPipes = 48;
    constexpr int kRounds = 3;
    Completions completions;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<std::unique_ptr<Echo>> echoes;
    for (size_t i = 0; i < kPipes; ++i) {
        const bool message = i % 2 == 1;
        pipes.push_back(std::make_unique<Pipe>(message));
        ASSERT_NE(pipes[i]->server, INVALID_HANDLE_VALUE) << GetLastError();
        pipes[i]->Open(message);
        ASSERT_NE(pipes[i]->client, INVALID_HANDLE_VALUE) << GetLastError();
        // Must come before Begin(): the handle has to be bound to the engine before an operation
        // on it can report there.
        WinCompletionEngine::Process().Attach(pipes[i]->server);
        echoes.push_back(std::make_unique<Echo>(pipes[i]->server, completions));
        echoes[i]->Begin();
    }
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kPipes; ++i) {
            const std::string text =
                "round " + std::to_string(round) + " pipe " + std::to_string(i);
            DWORD moved = 0;
            ASSERT_TRUE(WriteFile(pipes[i]->client, text.data(), static_cast<DWORD>(text.size()),
                                  &moved, nullptr));
            char reply[256];
            // The reply is awaited before the next text goes to the same pipe, so even on a byte
            // pipe two texts cannot run together in one read.
            ASSERT_TRUE(ReadFile(pipes[i]->client, reply, sizeof reply, &moved, nullptr))
                << GetLastError();
            ASSERT_EQ(std::string(reply, moved), text);
        }
    }
    for (auto& pipe : pipes) {
        // By now each Echo is waiting in a read again. Closing the client ends that read with
        // ERROR_BROKEN_PIPE, the one outcome that the Echo reports.
        CloseHandle(pipe->client);
        pipe->client = INVALID_HANDLE_VALUE;
    }
    ASSERT_TRUE(completions.WaitFor(kPipes)) << completions.Count() << " of the reads ended";
    for (size_t i = 0; i < kPipes; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(echoes[i]->Last(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        EXPECT_EQ(echoes[i]->Echoed(), kRounds);
    }
    const std::set<std::thread::id> threads = completions.Threads();
    // The set holds the threads that ran the 48 endings, not those of the echoes in between, since
    // Ran() is called at the end alone.
    EXPECT_LE(threads.size(), WinCompletionEngine::Process().ServiceThreads());
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "a completion ran on the caller";
}

// Each way an operation can end reports once, on a service thread.
TEST(WinCompletionEngineTest, EveryOperationReportsOnceOnAServiceThread) {
    WinCompletionEngine& engine = WinCompletionEngine::Process();
    Completions completions;
    struct Case {
        const char* name;
        DWORD error;
        DWORD count;
    };
    // The order matters: the loop below chooses the setup of a row by its index, so a row that is
    // moved or inserted needs the branches changed with it.
    const Case cases[] = {
        {"a read that completes at once", ERROR_SUCCESS, 4},
        {"the end of a message longer than the buffer", ERROR_MORE_DATA, 2},
        {"a read whose client has gone fails at once", ERROR_BROKEN_PIPE, 0},
        {"a pending read cancelled", ERROR_OPERATION_ABORTED, 0},
        {"a connect whose client came first", ERROR_SUCCESS, 0},
        {"a connect that waits for its client", ERROR_SUCCESS, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const bool message = i == 1;
        Pipe pipe(message);
        ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
        engine.Attach(pipe.server);
        Recorder recorder(completions);
        // Completions is shared by the rows so that the last check covers the threads of them all.
        // The wait is therefore relative to the count before this row's operation.
        const size_t before = completions.Count();
        char buffer[8] = {};
        // Row 1 reads the 4 byte message "abcd" with room for 2, which gives ERROR_MORE_DATA and a
        // count of 2. Row 0 has room for 8 and gets all 4 bytes.
        const DWORD size = message ? 2 : sizeof buffer;
        if (i == 5) {
            // No client exists yet, so the connect pends until the open on the next line.
            engine.Connect(pipe.server, recorder);
            pipe.Open(false);
        } else {
            pipe.Open(message);
            ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
            if (i == 4) {
                // The client is already connected. ConnectNamedPipe reports that as the error
                // ERROR_PIPE_CONNECTED, yet the handler must be told of one success.
                engine.Connect(pipe.server, recorder);
            } else if (i == 3) {
                engine.Read(pipe.server, buffer, size, recorder);
                // Nothing has been written, so the read is still pending. The record names this
                // one operation as the one to cancel.
                CancelIoEx(pipe.server, recorder.Record());
            } else {
                if (i == 2) {
                    // With the client gone the read fails as it is started, and Windows queues no
                    // completion for such a failure. The handler must still be called once, on a
                    // service thread.
                    CloseHandle(pipe.client);
                    pipe.client = INVALID_HANDLE_VALUE;
                } else {
                    DWORD moved = 0;
                    ASSERT_TRUE(WriteFile(pipe.client, "abcd", 4, &moved, nullptr));
                    // The bytes are there before the read starts.
                    DWORD available = 0;
                    const auto deadline = std::chrono::steady_clock::now() + pipetest::kBound;
                    // Ends when bytes have arrived, when the peek fails or when the bound has
                    // passed, so a broken pipe cannot hang the test.
                    while (PeekNamedPipe(pipe.server, nullptr, 0, nullptr, &available, nullptr) &&
                           available == 0 && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::yield();
                    }
                }
                engine.Read(pipe.server, buffer, size, recorder);
            }
        }
        ASSERT_TRUE(completions.WaitFor(before + 1));
        const auto outcomes = recorder.Outcomes();
        // WaitFor is satisfied by one completion or more, so a second report that has already
        // arrived shows up here.
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first, c.error);
        EXPECT_EQ(outcomes[0].second, c.count);
    }
    EXPECT_EQ(completions.Threads().count(std::this_thread::get_id()), 0u);
}

// The threads that ran the exit hook.
std::mutex exitedLock;
std::vector<std::thread::id> exited;
// Runs on the service thread that is ending, so the id noted is that thread's own.
void NoteExit() {
    std::lock_guard<std::mutex> guard(exitedLock);
    exited.push_back(std::this_thread::get_id());
}

// Stopping ends every service thread after its hook has run there, and the next use starts an
// engine that works; a handler that ran on a stopped thread never runs again.
TEST(WinCompletionEngineTest, StopEndsTheServiceThreadsAndALaterUseStartsAnew) {
    WinCompletionEngine::SetThreadExitHook(&NoteExit);
    // The second round shows that an engine can be started after a stop. Each round asks Process()
    // again and does not keep the reference across StopProcess.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Completions completions;
        WinCompletionEngine& engine = WinCompletionEngine::Process();
        const unsigned threads = engine.ServiceThreads();
        Pipe pipe(false);
        ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
        pipe.Open(false);
        engine.Attach(pipe.server);
        Recorder recorder(completions);
        char buffer[4] = {};
        engine.Read(pipe.server, buffer, sizeof buffer, recorder);
        DWORD moved = 0;
        ASSERT_TRUE(WriteFile(pipe.client, "ab", 2, &moved, nullptr));
        ASSERT_TRUE(completions.WaitFor(1));
        const std::thread::id served = *completions.Threads().begin();
        {
            std::lock_guard<std::mutex> guard(exitedLock);
            // Emptied just before the stop, so that the ids of the first round are not counted
            // again in the second.
            exited.clear();
        }
        // The checks below read the list at once, without waiting, so the hooks of all service
        // threads must have run by the time this returns.
        WinCompletionEngine::StopProcess();
        std::lock_guard<std::mutex> guard(exitedLock);
        EXPECT_EQ(exited.size(), threads);
        // Together with the size above this shows that each thread ran the hook once: a thread
        // noted twice would make the set smaller than the list.
        EXPECT_EQ(std::set<std::thread::id>(exited.begin(), exited.end()).size(), threads);
        EXPECT_EQ(std::count(exited.begin(), exited.end(), served), 1);
        EXPECT_EQ(std::count(exited.begin(), exited.end(), std::this_thread::get_id()), 0);
        // Still the one outcome of the read, error 0 and the 2 bytes of "ab"; the stop must not
        // report to the handler again.
        EXPECT_EQ(recorder.Outcomes(), (std::vector<std::pair<DWORD, DWORD>>{{0, 2}}));
    }
    WinCompletionEngine::SetThreadExitHook(nullptr);
}

}  // namespace
