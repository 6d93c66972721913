// Accepts of a WinPipeServer that hold no thread: each client reaches one waiting acceptor on a
// service thread, in order; close and cancel end waiting acceptors once; a client whose
// acceptor went away stays for the next accept; the blocking Accept keeps working beside them.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixture.h"
#include "WaitProbe.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/io/PipeServerSettings.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeServer.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

constexpr DWORD kNone = ~DWORD{0};

// Records every outcome it is given, with the connection and the thread that brought it.
class Acceptor final : public io::WinPipeAcceptor {
public:
    Acceptor() = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    ~Acceptor() {
        for (io::WinNamedPipe* connection : connections_) {
            Release(connection);
        }
    }

    void Completed(DWORD error, DWORD) noexcept override {
        io::WinNamedPipe* connection = TakeConnection();
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(error);
        if (connection != nullptr) {
            connections_.push_back(connection);
        }
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
    }

    // The first outcome, once it has come within the bound; kNone if none came.
    DWORD Outcome() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, kBound, [&] { return !outcomes_.empty(); })) {
            return kNone;
        }
        return outcomes_.front();
    }
    size_t Outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_.size();
    }
    // The latest connection handed over, or null.
    io::WinNamedPipe* Connection() {
        std::lock_guard<std::mutex> guard(lock_);
        return connections_.empty() ? nullptr : connections_.back();
    }
    size_t Connections() {
        std::lock_guard<std::mutex> guard(lock_);
        return connections_.size();
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> guard(lock_);
        return thread_;
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<DWORD> outcomes_;
    std::vector<io::WinNamedPipe*> connections_;
    std::thread::id thread_;
};

io::PipeServerSettings Backlog(int32_t backlog) {
    io::PipeServerSettings settings = OneInstance(false);
    settings.backlog = backlog;
    return settings;
}

class WinPipeAcceptorTest : public PipeFixture {
protected:
    io::WinPipeServer* Serve(int32_t backlog) {
        return new io::WinPipeServer(Name(), Backlog(backlog));
    }
    // A client that writes `word` at once, so that the connection accepted for it can be told.
    io::IEskNamedPipe* Client(const std::string& word) {
        io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
        EXPECT_EQ(client->Write(word.data(), word.size()), static_cast<int32_t>(word.size()));
        return client;
    }
};

std::string ReadWord(io::IEskNamedPipe* accepted) {
    if (accepted == nullptr) {
        return "(no connection)";
    }
    accepted->SetTimeout(kPipeTimeout);
    char buffer[32];
    const int32_t count = accepted->Read(buffer, sizeof buffer);
    return std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0);
}

// Waiting acceptors get the clients in the order both came, each on a service thread, whether
// the client came before the first asynchronous accept (while the server's connects were
// not yet tied to the engine), before its own accept, or after it.
TEST_F(WinPipeAcceptorTest, EachClientReachesOneAcceptorInOrder) {
    struct Case {
        const char* name;
        int32_t backlog;
        // Clients that connect before the first AcceptAsync.
        int early;
    };
    const Case cases[] = {
        {"all clients after the accepts", 1, 0},
        {"one client before the first accept", 1, 1},
        {"two clients before, in a backlog of three", 3, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ThreadPool pool;
        io::WinPipeServer* server = Serve(test.backlog);
        constexpr int kClients = 4;
        std::vector<io::IEskNamedPipe*> clients;
        for (int i = 0; i < test.early; ++i) {
            clients.push_back(Client("client" + std::to_string(i)));
        }
        Acceptor acceptors[kClients];
        for (Acceptor& acceptor : acceptors) {
            server->AcceptAsync(acceptor);
        }
        std::multiset<std::string> early;
        std::multiset<std::string> expectedEarly;
        for (int i = 0; i < kClients; ++i) {
            SCOPED_TRACE(i);
            const std::string word = "client" + std::to_string(i);
            // Each later client comes once the one before has been handed over, so that the
            // order of arrival is known. Of the clients that came before any look, the system
            // does not tell which came first: they go first, in some order.
            if (i >= test.early) {
                clients.push_back(Client(word));
            }
            ASSERT_EQ(acceptors[i].Outcome(), DWORD{ERROR_SUCCESS});
            const std::string read = ReadWord(acceptors[i].Connection());
            if (i < test.early) {
                early.insert(read);
                expectedEarly.insert(word);
            } else {
                EXPECT_EQ(read, word);
            }
            EXPECT_NE(acceptors[i].Thread(), std::this_thread::get_id());
        }
        EXPECT_EQ(early, expectedEarly);
        server->Close();
        for (Acceptor& acceptor : acceptors) {
            EXPECT_EQ(acceptor.Outcomes(), 1u);
        }
    }
}

// A handed-over connection is tied to the engine already: its own reads through the engine
// work, and the direct ones too.
TEST_F(WinPipeAcceptorTest, AConnectionTakesReadsThroughTheEngineAndDirectOnes) {
    io::WinPipeServer* server = Serve(1);
    Acceptor acceptor;
    server->AcceptAsync(acceptor);
    io::IEskNamedPipe* client = Client("first");
    ASSERT_EQ(acceptor.Outcome(), DWORD{ERROR_SUCCESS});
    io::WinNamedPipe* accepted = acceptor.Connection();
    ASSERT_NE(accepted, nullptr);
    EXPECT_NO_THROW(accepted->AttachToEngine());
    EXPECT_EQ(ReadWord(accepted), "first");
    ASSERT_EQ(accepted->Write("back", 4), 4);
    char reply[8];
    client->SetTimeout(kPipeTimeout);
    ASSERT_EQ(client->Read(reply, sizeof reply), 4);
    EXPECT_EQ(std::string(reply, 4), "back");
    server->Close();
}

// Close ends every waiting acceptor once with ERROR_OPERATION_ABORTED, on a service thread; an
// accept after it is refused and completes nothing.
TEST_F(WinPipeAcceptorTest, CloseEndsEveryWaitingAcceptorOnce) {
    io::WinPipeServer* server = Serve(2);
    Acceptor acceptors[3];
    for (Acceptor& acceptor : acceptors) {
        server->AcceptAsync(acceptor);
    }
    server->Close();
    for (Acceptor& acceptor : acceptors) {
        EXPECT_EQ(acceptor.Outcome(), DWORD{ERROR_OPERATION_ABORTED});
        EXPECT_NE(acceptor.Thread(), std::this_thread::get_id());
    }
    Acceptor late;
    try {
        server->AcceptAsync(late);
        ADD_FAILURE() << "AcceptAsync on a closed server returned";
    } catch (const base::EskIllegalState& error) {
        EXPECT_EQ(Text(error), "IEskPipeServer already closed");
    }
    EXPECT_FALSE(server->CancelAccept(acceptors[0]));
    for (Acceptor& acceptor : acceptors) {
        EXPECT_EQ(acceptor.Outcomes(), 1u);
        EXPECT_EQ(acceptor.Connections(), 0u);
    }
    EXPECT_EQ(late.Outcomes(), 0u);
}

// A cancelled acceptor ends once, the server serves on, and a cancel after the outcome does
// nothing; a client that came with no acceptor waiting goes to the next one.
TEST_F(WinPipeAcceptorTest, ACancelledAcceptLeavesTheServerServing) {
    io::WinPipeServer* server = Serve(1);
    Acceptor cancelled;
    server->AcceptAsync(cancelled);
    EXPECT_TRUE(server->CancelAccept(cancelled));
    EXPECT_EQ(cancelled.Outcome(), DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_FALSE(server->CancelAccept(cancelled));

    io::IEskNamedPipe* client = Client("after");
    Acceptor next;
    server->AcceptAsync(next);
    ASSERT_EQ(next.Outcome(), DWORD{ERROR_SUCCESS});
    EXPECT_EQ(ReadWord(next.Connection()), "after");
    EXPECT_FALSE(server->CancelAccept(next));
    EXPECT_EQ(cancelled.Outcomes(), 1u);
    EXPECT_EQ(next.Outcomes(), 1u);
    EXPECT_NE(client, nullptr);
    server->Close();
}

// A blocking Accept that waits while the first asynchronous accept ties the server goes on
// waiting and gets a client; the asynchronous accept does not wait behind it.
TEST_F(WinPipeAcceptorTest, ABlockingAcceptServesBesideAsynchronousOnes) {
    io::WinPipeServer* server = Serve(2);
    io::IEskNamedPipe* blocking = nullptr;
    Worker waiter([&] { blocking = Retain(Accept(server)); });
    ASSERT_TRUE(WaitUntilBlockedBesideEngine(1));
    Acceptor acceptor;
    server->AcceptAsync(acceptor);
    io::IEskNamedPipe* first = Client("one");
    io::IEskNamedPipe* second = Client("two");
    ASSERT_EQ(acceptor.Outcome(), DWORD{ERROR_SUCCESS});
    ASSERT_TRUE(waiter.Finish());
    ASSERT_EQ(waiter.Failure(), "");
    ASSERT_NE(blocking, nullptr);
    AutoRelease(blocking);
    // Each client reached exactly one of the two.
    const std::string words = ReadWord(acceptor.Connection()) + ReadWord(blocking);
    EXPECT_TRUE(words == "onetwo" || words == "twoone") << words;
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);

    // On the tied server a blocking Accept is woken by the engine's report of the connect.
    Worker later([&] { blocking = Retain(Accept(server)); });
    ASSERT_TRUE(WaitUntilBlockedBesideEngine(1));
    io::IEskNamedPipe* third = Client("three");
    ASSERT_TRUE(later.Finish());
    ASSERT_EQ(later.Failure(), "");
    AutoRelease(blocking);
    EXPECT_EQ(ReadWord(blocking), "three");
    EXPECT_NE(third, nullptr);
    server->Close();
}

// A cancel racing the client's arrival: the acceptor ends once, with the client exactly when
// the cancel came too late, and a client it did not get goes to the next acceptor.
TEST_F(WinPipeAcceptorTest, ACancelRacingAClientLosesNothing) {
    io::WinPipeServer* server = Serve(2);
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ThreadPool pool;
        const std::string word = "round" + std::to_string(round);
        auto first = std::make_unique<Acceptor>();
        server->AcceptAsync(*first);
        io::IEskNamedPipe* client = nullptr;
        Worker connecting([&] { client = Retain(Client(word)); });
        const bool cancelled = server->CancelAccept(*first);
        ASSERT_TRUE(connecting.Finish());
        ASSERT_EQ(connecting.Failure(), "");
        AutoRelease(client);
        const DWORD outcome = first->Outcome();
        EXPECT_EQ(outcome, cancelled ? DWORD{ERROR_OPERATION_ABORTED} : DWORD{ERROR_SUCCESS});
        Acceptor* holder = first.get();
        Acceptor second;
        if (cancelled) {
            server->AcceptAsync(second);
            ASSERT_EQ(second.Outcome(), DWORD{ERROR_SUCCESS});
            holder = &second;
        }
        EXPECT_EQ(ReadWord(holder->Connection()), word);
        EXPECT_EQ(first->Outcomes(), 1u);
        EXPECT_EQ(second.Outcomes(), cancelled ? 1u : 0u);
    }
    server->Close();
}

// Close racing clients and waiting acceptors: each acceptor ends exactly once, with a working
// connection or aborted.
TEST_F(WinPipeAcceptorTest, CloseRacingClientsEndsEachAcceptorOnce) {
    constexpr int kRounds = 30;
    constexpr int kAcceptors = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ThreadPool pool;
        path_ = PipePath(UniqueSuffix("CloseRace"));
        io::WinPipeServer* server = Serve(3);
        Acceptor acceptors[kAcceptors];
        for (Acceptor& acceptor : acceptors) {
            server->AcceptAsync(acceptor);
        }
        std::atomic<bool> go{false};
        Worker clients([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kAcceptors; ++i) {
                try {
                    io::IEskNamedPipe* client = io::CreateStreamPipe(Name(), 3);
                    client->Write("x", 1);
                } catch (const base::IEskException&) {
                    // The server went away first: no instance listens any more.
                }
            }
        });
        go = true;
        server->Close();
        ASSERT_TRUE(clients.Finish());
        for (Acceptor& acceptor : acceptors) {
            const DWORD outcome = acceptor.Outcome();
            EXPECT_TRUE(outcome == ERROR_SUCCESS || outcome == ERROR_OPERATION_ABORTED) << outcome;
            EXPECT_EQ(acceptor.Connections(), outcome == ERROR_SUCCESS ? 1u : 0u);
            if (outcome == ERROR_SUCCESS) {
                EXPECT_EQ(ReadWord(acceptor.Connection()), "x");
            }
        }
        for (Acceptor& acceptor : acceptors) {
            EXPECT_EQ(acceptor.Outcomes(), 1u);
        }
    }
}

}  // namespace
