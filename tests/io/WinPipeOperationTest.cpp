// Reads and writes of a WinNamedPipe through the completion engine: each reports once, a close
// or a cancel ends them through their packet, and the pipe's direct transfers keep working on a
// pipe tied to the engine.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixture.h"
#include "eskfoundation/base/Cast.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeOperation.h"

namespace {

using eskfoundation::io::WinNamedPipe;
using eskfoundation::io::WinPipeOperation;

// One operation with its own buffer; records every outcome it is given.
class Operation final : public WinPipeOperation {
public:
    void Finished(DWORD error, DWORD count) noexcept override {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back({error, count});
        changed_.notify_all();
    }
    // The first outcome, once it has come within the bound; {~0, 0} if none came.
    std::pair<DWORD, DWORD> Outcome() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, pipetest::kBound, [&] { return !outcomes_.empty(); })) {
            return {~DWORD{0}, 0};
        }
        return outcomes_.front();
    }
    size_t Outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_.size();
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.clear();
    }
    char buffer[64] = {};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<DWORD, DWORD>> outcomes_;
};

class WinPipeOperationTest : public pipetest::PipeFixture {
protected:
    // The accepted end, tied to the engine unless its users tie it, and the client end of a
    // new connection.
    void Open(bool message, bool attach = true) {
        connection_ = Connect(message);
        accepted_ = eskfoundation::Cast<WinNamedPipe>(connection_.accepted);
        client_ = connection_.client;
        if (attach) {
            accepted_->AttachToEngine();
        }
    }
    void ClientWrite(const std::string& text) {
        ASSERT_EQ(client_->Write(text.data(), text.size()), static_cast<int32_t>(text.size()));
    }
    // Closes the connection and its server, so that the next Open may serve the name again.
    void Finish() {
        connection_.client->Close();
        connection_.accepted->Close();
        connection_.server->Close();
    }
    std::string ClientRead() {
        char reply[256];
        const int32_t count = client_->Read(reply, sizeof reply);
        return std::string(reply, count > 0 ? static_cast<size_t>(count) : 0);
    }

    Connection connection_{};
    WinNamedPipe* accepted_ = nullptr;
    eskfoundation::io::IEskNamedPipe* client_ = nullptr;
};

// A pipe tied to the engine: reads and writes alternate between the engine and the direct
// path, on both directions. A direct transfer that queued a packet would hand the engine a
// record on a stack frame that has gone.
TEST_F(WinPipeOperationTest, APipeUsedByTheEngineAndDirectlyKeepsBoth) {
    for (bool message : {false, true}) {
        SCOPED_TRACE(message ? "message" : "stream");
        Open(message);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            const std::string up = "up " + std::to_string(round);
            Operation read;
            accepted_->StartRead(read.buffer, sizeof read.buffer, read);
            ClientWrite(up);
            const auto [readError, readCount] = read.Outcome();
            ASSERT_EQ(readError, 0u);
            EXPECT_EQ(std::string(read.buffer, readCount), up);

            const std::string direct = "direct " + std::to_string(round);
            ASSERT_EQ(accepted_->Write(direct.data(), direct.size()),
                      static_cast<int32_t>(direct.size()));
            EXPECT_EQ(ClientRead(), direct);

            Operation write;
            const std::string down = "down " + std::to_string(round);
            std::memcpy(write.buffer, down.data(), down.size());
            const bool doneInCall = accepted_->StartWrite(write.buffer, down.size(), write);
            // A write taken inside the call is done already: its bytes are there to read.
            if (doneInCall) {
                EXPECT_EQ(ClientRead(), down);
            }
            EXPECT_EQ(write.Outcome(), std::make_pair(DWORD{0}, static_cast<DWORD>(down.size())));
            if (!doneInCall) {
                EXPECT_EQ(ClientRead(), down);
            }

            ClientWrite(up);
            char back[64];
            const int32_t count = accepted_->Read(back, sizeof back);
            EXPECT_EQ(std::string(back, count > 0 ? static_cast<size_t>(count) : 0), up);
            EXPECT_EQ(read.Outcomes(), 1u);
            EXPECT_EQ(write.Outcomes(), 1u);
        }
        Finish();
    }
}

// How a read through the engine ends, one case per way.
TEST_F(WinPipeOperationTest, AReadEndsOnceWithTheOutcomeOfItsWay) {
    const struct {
        const char* why;
        bool message;
        std::string sent;
        bool closeClient;
        DWORD error;
        DWORD count;
    } rows[] = {
        {"bytes of a stream", false, "hello", false, 0, 5},
        {"a whole message", true, "hello", false, 0, 5},
        {"an empty message", true, "", false, 0, 0},
        {"the first part of a message longer than the buffer", true, std::string(100, 'm'), false,
         ERROR_MORE_DATA, 64},
        {"the end of the stream", false, "", true, ERROR_BROKEN_PIPE, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Open(row.message);
        Operation read;
        accepted_->StartRead(read.buffer, sizeof read.buffer, read);
        if (row.closeClient) {
            client_->Close();
        } else {
            ClientWrite(row.sent);
        }
        EXPECT_EQ(read.Outcome(), std::make_pair(row.error, row.count));
        EXPECT_EQ(std::string(read.buffer, read.Outcome().second), row.sent.substr(0, row.count));
        if (row.error == ERROR_MORE_DATA) {
            // The rest of the message stays for the next read.
            Operation rest;
            accepted_->StartRead(rest.buffer, sizeof rest.buffer, rest);
            EXPECT_EQ(rest.Outcome(), std::make_pair(DWORD{0}, DWORD{36}));
        }
        EXPECT_EQ(read.Outcomes(), 1u);
        Finish();
    }
}

// A close with a read and a write pending ends both through their packets, once each, and the
// handle goes only after them; later starts are refused and complete nothing.
TEST_F(WinPipeOperationTest, CloseEndsPendingReadAndWriteOnceEach) {
    Open(false);
    Operation read;
    accepted_->StartRead(read.buffer, sizeof read.buffer, read);
    // More than the pipe's buffers hold, so that the write waits for a reader that never comes.
    std::vector<char> big(1 << 20, 'w');
    Operation write;
    EXPECT_FALSE(accepted_->StartWrite(big.data(), big.size(), write));
    accepted_->Close();
    EXPECT_EQ(read.Outcome().first, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(write.Outcome().first, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(accepted_->Handle(), INVALID_HANDLE_VALUE);
    Operation late;
    EXPECT_THROW(accepted_->StartRead(late.buffer, sizeof late.buffer, late),
                 eskfoundation::base::EskIllegalState);
    EXPECT_EQ(read.Outcomes(), 1u);
    EXPECT_EQ(write.Outcomes(), 1u);
    EXPECT_EQ(late.Outcomes(), 0u);
}

TEST_F(WinPipeOperationTest, AStartBeforeTheAttachIsRefused) {
    connection_ = Connect(false);
    auto* accepted = eskfoundation::Cast<WinNamedPipe>(connection_.accepted);
    Operation read;
    EXPECT_THROW(accepted->StartRead(read.buffer, sizeof read.buffer, read),
                 eskfoundation::base::EskIllegalState);
    EXPECT_EQ(read.Outcomes(), 0u);
}

// A cancel that races the bytes: each read ends once, with the byte or aborted, and every byte
// written is read exactly once (the aborted rounds' bytes by the next read).
TEST_F(WinPipeOperationTest, ACancelRacingTheBytesLosesNothingAndReportsOnce) {
    Open(false);
    constexpr int kRounds = 200;
    std::string received;
    for (int round = 0; round < kRounds; ++round) {
        Operation read;
        accepted_->StartRead(read.buffer, 1, read);
        const char byte = static_cast<char>('a' + round % 26);
        std::thread writer([&] { ClientWrite(std::string(1, byte)); });
        accepted_->Cancel(read);
        writer.join();
        const auto [error, count] = read.Outcome();
        if (error == 0) {
            ASSERT_EQ(count, 1u);
            received += read.buffer[0];
        } else {
            ASSERT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            ASSERT_EQ(count, 0u);
            char again = 0;
            ASSERT_EQ(accepted_->Read(&again, 1), 1);
            received += again;
        }
        ASSERT_EQ(read.Outcomes(), 1u);
    }
    std::string expected;
    for (int round = 0; round < kRounds; ++round) {
        expected += static_cast<char>('a' + round % 26);
    }
    EXPECT_EQ(received, expected);
}

// Readers and writers that keep an operation through the engine in flight, on a pipe whose
// peer neither reads nor writes, race a close (at once, or once both directions have started
// one): every operation started reports exactly once. Each ties the pipe to the engine before
// its first start, as the Java layer does, so that the first starts race the attach too: an
// operation that started before the handle was tied would report to no port.
TEST_F(WinPipeOperationTest, ACloseRacingOperationsInFlightEndsEachOnce) {
    constexpr int kRounds = 150;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Open(false, false);
        std::atomic<bool> started[2] = {false, false};
        std::atomic<int> lost{0};
        std::atomic<int> repeated{0};
        // One operation of each direction at a time, as the pipe's users take turns.
        std::mutex turns[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, write = i % 2 == 1] {
                std::vector<char> bytes(4096, 'w');
                for (;;) {
                    std::lock_guard<std::mutex> turn(turns[write ? 1 : 0]);
                    // Kept when its outcome does not come: the engine may still write into it.
                    auto* operation = new Operation;
                    try {
                        accepted_->AttachToEngine();
                        if (write) {
                            accepted_->StartWrite(bytes.data(), bytes.size(), *operation);
                        } else {
                            accepted_->StartRead(operation->buffer, sizeof operation->buffer,
                                                 *operation);
                        }
                    } catch (const eskfoundation::base::EskIllegalState&) {
                        delete operation;
                        return;
                    }
                    started[write ? 1 : 0].store(true);
                    const DWORD error = operation->Outcome().first;
                    if (error == ~DWORD{0}) {
                        lost.fetch_add(1);
                        return;
                    }
                    if (operation->Outcomes() != 1) {
                        repeated.fetch_add(1);
                    }
                    delete operation;
                    if (error != 0) {
                        return;
                    }
                }
            });
        }
        if (round % 2 == 1) {
            while (!started[0].load() || !started[1].load()) {
                std::this_thread::yield();
            }
        }
        accepted_->Close();
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(lost.load(), 0);
        ASSERT_EQ(repeated.load(), 0);
        Finish();
    }
}

}  // namespace
