// Named pipes within one process, through the Win32 calls as the library makes them.
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FailingNew.h"
#include "PipeTestSupport.h"

namespace {

using namespace pipetest;

// A connected pair: server instance and client end, in message or byte mode.
struct Pair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    std::string name;

    explicit Pair(bool message, const char* tag = "pair") : name(UniqueName(tag)) {
        server = Server(name, message ? kMessageMode : kByteMode);
        EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        client = Client(name);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        if (message) SetMessageReadMode(client);
        EXPECT_EQ(Connect(server), ERROR_PIPE_CONNECTED);
    }
    ~Pair() {
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    void CloseClient() {
        EXPECT_TRUE(CloseHandle(client));
        client = INVALID_HANDLE_VALUE;
    }
    void CloseServer() {
        EXPECT_TRUE(CloseHandle(server));
        server = INVALID_HANDLE_VALUE;
    }
};

TEST(PipeNameTest, InvalidNamesAreRefused) {
    const std::u16string tooLong = u"\\\\.\\pipe\\" + std::u16string(248, u'x');
    const std::u16string longest = u"\\\\.\\pipe\\" + std::u16string(247, u'x');
    // A server is made on this machine only; a client names another machine's pipe as Win32
    // does, and the stand-in reaches none.
    const struct {
        std::u16string name;
        DWORD openError;
        const char* why;
    } rows[] = {
        {u"", ERROR_PATH_NOT_FOUND, "empty"},
        {u"\\\\.\\pipe\\", ERROR_PATH_NOT_FOUND, "nothing after the prefix"},
        {u"\\\\.\\pip\\x", ERROR_PATH_NOT_FOUND, "wrong prefix"},
        {u"pipe\\x", ERROR_PATH_NOT_FOUND, "no prefix"},
        {u"\\\\\\pipe\\x", ERROR_PATH_NOT_FOUND, "an empty host"},
        {u"\\\\host\\pip\\x", ERROR_PATH_NOT_FOUND, "another machine, wrong folder"},
        {u"\\\\host\\pipe\\", ERROR_PATH_NOT_FOUND, "another machine, no name"},
        {u"\\\\host\\pipe\\x", ERROR_BAD_NETPATH, "another machine"},
        {u"\\\\HOST\\PIPE\\x", ERROR_BAD_NETPATH, "another machine, upper case"},
        {u"\\\\..\\pipe\\x", ERROR_BAD_NETPATH, "a host that is not the dot"},
        {tooLong, ERROR_PATH_NOT_FOUND, "257 characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(CreateNamedPipeW(row.name.c_str(), kOpenMode, kByteMode, 1, 0, 0, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(CreateFileW(row.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), row.openError);
    }
    const std::u16string base = Wide(UniqueName("long"));
    const std::u16string name = base + std::u16string(256 - base.size(), u'y');
    HANDLE server = CreateNamedPipeW(name.c_str(), kOpenMode, kByteMode, 1, 0, 0, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << "256 characters in all are allowed";
    CloseHandle(server);
    EXPECT_EQ(CreateFileW(nullptr, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    (void)longest;
}

TEST(PipeNameTest, NamesCompareWithoutCaseAndAnyCharacterIsAllowed) {
    const std::string name = UniqueName("CaseName");
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    HANDLE server = Server(name, kByteMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client(upper);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "\\\\.\\PIPE\\... names the same pipe";
    CloseHandle(client);
    CloseHandle(server);

    // Backslashes, slashes, dots, NUL-free control characters and non-ASCII units each name a
    // pipe of their own.
    const std::u16string base = Wide(UniqueName("chars"));
    const std::u16string odd[] = {base + u"\\sub\\dir", base + u"/../..", base + u"\x01\x7f",
                                  base + u"\u00e9\u4e2d\U0001F600",
                                  base + u"\u00c9\u4e2d\U0001F600"};
    std::vector<HANDLE> servers;
    for (const std::u16string& n : odd) {
        HANDLE h = CreateNamedPipeW(n.c_str(), kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, kByteMode,
                                    1, 0, 0, 0, nullptr);
        servers.push_back(h);
    }
    EXPECT_NE(servers[0], INVALID_HANDLE_VALUE);
    EXPECT_NE(servers[1], INVALID_HANDLE_VALUE);
    EXPECT_NE(servers[2], INVALID_HANDLE_VALUE);
    EXPECT_NE(servers[3], INVALID_HANDLE_VALUE);
    EXPECT_EQ(servers[4], INVALID_HANDLE_VALUE) << "e-acute folds to E-acute: the same name";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (HANDLE h : servers) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST(PipeCreateTest, ParametersAndInstanceRules) {
    const std::string name = UniqueName("create");
    const std::u16string wide = Wide(name);
    const struct {
        DWORD openMode;
        DWORD pipeMode;
        DWORD maxInstances;
        const char* why;
    } bad[] = {
        {kOpenMode, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, "byte type with message reads"},
        {kOpenMode, kByteMode, 0, "no instances"},
        {kOpenMode, kByteMode, 256, "above the unlimited value"},
        {0x40000000, kByteMode, 1, "no access"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(CreateNamedPipeW(wide.c_str(), row.openMode, row.pipeMode, row.maxInstances, 0, 0,
                                   0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no instance exists";

    HANDLE first = Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, 2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, 2),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "first instance while one exists";
    EXPECT_EQ(Server(name, kByteMode, kOpenMode, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "another type than the first";
    HANDLE second = CreateNamedPipeW(wide.c_str(), kOpenMode, kMessageMode, 9, 1, 1, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Server(name, kMessageMode, kOpenMode, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "beyond the first instance's limit of 2";

    // The sizes and the limit of the first instance, on every instance and on both ends.
    for (HANDLE h : {first, second}) {
        DWORD flags = 0, out = 0, in = 0, max = 0;
        ASSERT_TRUE(GetNamedPipeInfo(h, &flags, &out, &in, &max));
        EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_MESSAGE);
        EXPECT_EQ(out, 4096u);
        EXPECT_EQ(in, 8192u);
        EXPECT_EQ(max, 2u);
    }
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD flags = 99, out = 0, in = 0, max = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client, &flags, &out, &in, &max));
    EXPECT_EQ(flags, PIPE_CLIENT_END | PIPE_TYPE_MESSAGE);
    EXPECT_EQ(out, 4096u);
    EXPECT_EQ(in, 8192u);
    EXPECT_EQ(max, 2u);
    EXPECT_TRUE(GetNamedPipeInfo(client, nullptr, nullptr, nullptr, nullptr));
    CloseHandle(client);
    CloseHandle(second);
    CloseHandle(first);

    // Once every instance is gone the name is free for a first instance again, of any type.
    HANDLE again = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, 1);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD byteFlags = 0;
    ASSERT_TRUE(GetNamedPipeInfo(again, &byteFlags, nullptr, nullptr, nullptr));
    EXPECT_EQ(byteFlags, PIPE_SERVER_END);
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_FALSE(SetNamedPipeHandleState(again, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "message reads on a byte pipe";
    CloseHandle(again);
}

// Limits of 1 to 254 are exact, and the number of a closed instance serves the next one.
TEST(PipeCreateTest, ExactLimitsAndInstancesMadeAgainAfterAClose) {
    for (DWORD limit : {1u, 2u, 254u}) {
        SCOPED_TRACE(limit);
        const std::string name = UniqueName("limit");
        std::vector<HANDLE> instances;
        for (DWORD i = 0; i < limit; ++i) {
            instances.push_back(Server(name, kByteMode, kOpenMode, limit));
            ASSERT_NE(instances.back(), INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        }
        EXPECT_EQ(Server(name, kByteMode, kOpenMode, limit), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "one beyond the limit";
        for (int round = 0; round < 3; ++round) {
            const size_t victim = (round * 7u) % instances.size();
            EXPECT_TRUE(CloseHandle(instances[victim]));
            instances[victim] = Server(name, kByteMode, kOpenMode, limit);
            ASSERT_NE(instances[victim], INVALID_HANDLE_VALUE) << "the closed one's place";
            EXPECT_EQ(Server(name, kByteMode, kOpenMode, limit), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        }
        // Every instance takes a client of its own.
        std::vector<HANDLE> clients;
        for (DWORD i = 0; i < limit; ++i) {
            clients.push_back(Client(name));
            ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        }
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        for (HANDLE h : clients) CloseHandle(h);
        for (HANDLE h : instances) CloseHandle(h);
    }
}

// PIPE_UNLIMITED_INSTANCES is limited by resources only: well over a thousand instances live at
// once, each with its client handed over and carrying bytes.
TEST(PipeCreateTest, UnlimitedInstancesGoBeyondAThousandConnections) {
    constexpr int kInstances = 1100;
    const std::string name = UniqueName("unlimited");
    std::vector<HANDLE> servers, clients;
    for (int i = 0; i < kInstances; ++i) {
        servers.push_back(Server(name, kByteMode));
        ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        clients.push_back(Client(name));
        ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << i << ": " << GetLastError();
        ASSERT_EQ(Connect(servers.back()), ERROR_PIPE_CONNECTED) << i;
    }
    for (int i : {0, 1022, 1023, 1024, kInstances - 1}) {
        SCOPED_TRACE(i);
        const char byte = static_cast<char>(i);
        ASSERT_EQ(Write(clients[i], &byte, 1).count, 1u);
        char got = 0;
        const Outcome read = Read(servers[i], &got, 1);
        EXPECT_TRUE(read.ok) << read.error;
        EXPECT_EQ(got, byte);
    }
    for (HANDLE h : clients) CloseHandle(h);
    for (HANDLE h : servers) CloseHandle(h);
}

// Clients that find every instance busy and try again without pause never keep a creator of the
// name from making its next instance, and they see the name busy throughout, never missing.
TEST(PipeCreateTest, CreatorsMakeProgressWhileClientsHammerABusyName) {
    constexpr int kHammers = 16;
    constexpr int kInstances = 50;
    const std::string name = UniqueName("hammered");
    HANDLE first = Server(name, kByteMode);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE firstClient = Client(name);
    ASSERT_NE(firstClient, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    std::atomic<DWORD> unexpected{ERROR_SUCCESS};
    std::mutex taken;
    std::vector<HANDLE> connected;
    std::vector<std::thread> hammers;
    for (int i = 0; i < kHammers; ++i) {
        hammers.emplace_back([&] {
            while (!stop.load()) {
                HANDLE client = Client(name);
                if (client != INVALID_HANDLE_VALUE) {
                    // Kept, so that the new instance stays busy and the others go on failing.
                    std::lock_guard<std::mutex> guard(taken);
                    connected.push_back(client);
                } else if (GetLastError() != ERROR_PIPE_BUSY) {
                    unexpected = GetLastError();
                }
            }
        });
    }
    std::vector<HANDLE> instances;
    auto creations = std::async(std::launch::async, [&] {
        for (int i = 0; i < kInstances; ++i) {
            HANDLE instance = Server(name, kByteMode);
            if (instance == INVALID_HANDLE_VALUE) {
                return GetLastError();
            }
            instances.push_back(instance);
        }
        return DWORD{ERROR_SUCCESS};
    });
    const bool finished = creations.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    for (std::thread& hammer : hammers) hammer.join();
    EXPECT_TRUE(finished) << "the creator did not get through while clients hammered the name";
    EXPECT_EQ(creations.get(), DWORD{ERROR_SUCCESS});
    EXPECT_EQ(instances.size(), static_cast<size_t>(kInstances));
    EXPECT_EQ(unexpected.load(), DWORD{ERROR_SUCCESS}) << "a client failed otherwise than busy";
    for (HANDLE h : connected) CloseHandle(h);
    for (HANDLE h : instances) CloseHandle(h);
    CloseHandle(firstClient);
    CloseHandle(first);
}

// A client that finds every instance taken leaves a mark by which later clients answer busy
// without trying each instance; the mark never hides an instance made after it, however many
// came since, nor a name whose instances have all gone.
TEST(PipeCreateTest, ANameFoundBusyStillOffersEveryInstanceMadeAfter) {
    const struct {
        int before;
        int after;
        const char* why;
    } rows[] = {
        {1, 1, "one instance, then one more"},
        {4, 1, "a few, then one more"},
        {4, 3, "a few, then a few more"},
        {4, 70, "more made since than the clients' record of new instances holds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("marked");
        std::vector<HANDLE> handles;
        auto make = [&](int count) {
            for (int i = 0; i < count; ++i) {
                HANDLE server = Server(name, kByteMode);
                ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
                handles.push_back(server);
            }
        };
        auto take = [&](int count) {
            for (int i = 0; i < count; ++i) {
                HANDLE client = Client(name);
                ASSERT_NE(client, INVALID_HANDLE_VALUE) << "client " << i << ": " << GetLastError();
                handles.push_back(client);
            }
        };
        make(row.before);
        take(row.before);
        for (int look = 0; look < 2; ++look) {
            EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "look " << look;
        }
        make(row.after);
        take(row.after);
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "every instance has its client again";
        for (HANDLE h : handles) CloseHandle(h);
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no instance is left";
    }
}

// WaitNamedPipeW answers at once while an instance may take a client or none exists, and waits
// out its limit while every instance has its client.
TEST(PipeWaitNamedTest, AnswersAsTheInstancesOfTheNameStand) {
    enum class Name { kNeverMade, kFree, kAllTaken, kAllClosed, kRemote };
    const struct {
        Name name;
        DWORD limit;
        BOOL ok;
        DWORD error;
        const char* why;
    } rows[] = {
        {Name::kNeverMade, 20000, FALSE, ERROR_FILE_NOT_FOUND, "no instance: at once"},
        {Name::kFree, 20000, TRUE, ERROR_SUCCESS, "a free instance: at once"},
        {Name::kAllTaken, 60, FALSE, ERROR_SEM_TIMEOUT, "every instance taken: its limit"},
        {Name::kAllTaken, NMPWAIT_USE_DEFAULT_WAIT, FALSE, ERROR_SEM_TIMEOUT,
         "every instance taken: the default limit"},
        {Name::kAllClosed, 20000, FALSE, ERROR_FILE_NOT_FOUND, "the last instance closed"},
        {Name::kRemote, 20000, FALSE, ERROR_BAD_NETPATH, "another machine"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::string name = UniqueName("waitnamed");
        std::vector<HANDLE> handles;
        if (row.name != Name::kNeverMade && row.name != Name::kRemote) {
            handles.push_back(Server(name, kByteMode));
            ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << GetLastError();
        }
        if (row.name == Name::kAllTaken || row.name == Name::kAllClosed) {
            handles.push_back(Client(name));
            ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        }
        if (row.name == Name::kAllClosed) {
            for (HANDLE h : handles) CloseHandle(h);
            handles.clear();
        }
        if (row.name == Name::kRemote) name = "\\\\elsewhere\\pipe\\waitnamed";
        const auto start = std::chrono::steady_clock::now();
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitNamedPipeW(Wide(name).c_str(), row.limit), row.ok);
        EXPECT_EQ(GetLastError(), row.error);
        if (row.error == ERROR_SEM_TIMEOUT) {
            EXPECT_GE(std::chrono::steady_clock::now() - start,
                      std::chrono::milliseconds(std::max<DWORD>(row.limit, 1)))
                << "not before its limit";
        }
        if (row.name == Name::kFree) {
            HANDLE client = Client(name);
            EXPECT_NE(client, INVALID_HANDLE_VALUE) << "the wait took no instance";
            handles.push_back(client);
        }
        for (HANDLE h : handles) CloseHandle(h);
    }
}

// Clients waiting for a name whose every instance has its client are all woken by the next
// instance made, and take nothing from the client that opens first.
TEST(PipeWaitNamedTest, WaitersWakeWhenAnInstanceIsMade) {
    constexpr int kWaiters = 3;
    const std::string name = UniqueName("wakes");
    HANDLE first = Server(name, kByteMode);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE taken = Client(name);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    std::vector<std::future<std::pair<BOOL, DWORD>>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            const BOOL ok = WaitNamedPipeW(Wide(name).c_str(), 20000);
            return std::make_pair(ok, GetLastError());
        }));
    }
    ASSERT_TRUE(WaitUntilBlocked(kWaiters));
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "no waiter returns while every instance has its client";
    }
    HANDLE second = Server(name, kByteMode);
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    for (auto& waiter : waiters) {
        const auto [ok, error] = waiter.get();
        EXPECT_TRUE(ok) << error;
    }
    HANDLE client = Client(name);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "the new instance is still free: " << GetLastError();
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    for (HANDLE h : {client, second, taken, first}) CloseHandle(h);
}

// Instances that clients took, however many were made and handed over since any client found
// the name busy, make a wait sleep out its limit; the next instance made ends such a wait and
// still takes a client.
TEST(PipeWaitNamedTest, AWaitPassesOverInstancesThatClientsTook) {
    const struct {
        int listening;
        int handovers;
        const char* why;
    } rows[] = {
        {1, 3, "one instance, handed over a few times"},
        {4, 3, "a few listening, a few handed over"},
        {4, 70, "more handed over than the clients' record of new instances holds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("passedover");
        std::vector<HANDLE> listening;
        for (int i = 0; i < row.listening; ++i) {
            listening.push_back(Server(name, kByteMode));
            ASSERT_NE(listening.back(), INVALID_HANDLE_VALUE) << GetLastError();
        }
        // Every instance waits for its client; the one that a client reached is replaced.
        std::vector<std::unique_ptr<Record>> records(listening.size());
        auto listen = [&](size_t slot) {
            records[slot] = std::make_unique<Record>();
            if (!ConnectNamedPipe(listening[slot], &*records[slot]) &&
                GetLastError() != ERROR_IO_PENDING) {
                SetEvent(records[slot]->Event());
            }
        };
        for (size_t slot = 0; slot < listening.size(); ++slot) listen(slot);
        for (int i = 0; i < row.handovers; ++i) {
            HANDLE client = Client(name);
            ASSERT_NE(client, INVALID_HANDLE_VALUE) << "handover " << i << ": " << GetLastError();
            std::vector<HANDLE> events;
            for (const auto& record : records) events.push_back(record->Event());
            const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(events.size()),
                                                       events.data(), FALSE, 10000);
            ASSERT_LT(woken, WAIT_OBJECT_0 + events.size()) << "handover " << i;
            const size_t slot = woken - WAIT_OBJECT_0;
            CloseHandle(listening[slot]);
            CloseHandle(client);
            listening[slot] = Server(name, kByteMode);
            ASSERT_NE(listening[slot], INVALID_HANDLE_VALUE) << GetLastError();
            listen(slot);
        }
        std::vector<HANDLE> clients;
        for (int i = 0; i < row.listening; ++i) {
            clients.push_back(Client(name));
            ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE)
                << "client " << i << ": " << GetLastError();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WaitNamedPipeW(Wide(name).c_str(), 60));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_SEM_TIMEOUT}) << "every instance has its client";
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
        listening.push_back(Server(name, kByteMode));
        ASSERT_NE(listening.back(), INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(WaitNamedPipeW(Wide(name).c_str(), 20000)) << GetLastError();
        clients.push_back(Client(name));
        EXPECT_NE(clients.back(), INVALID_HANDLE_VALUE)
            << "the new instance is free: " << GetLastError();
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD{ERROR_PIPE_BUSY});
        for (HANDLE h : clients) CloseHandle(h);
        for (HANDLE h : listening) CloseHandle(h);
    }
}

// Clients that retry while a server hands over its instances and makes new ones all get one:
// no mark of a busy name outlives an instance that freed.
TEST(PipeCreateTest, RetryingClientsAllConnectWhileTheServerRefills) {
    constexpr int kClients = 48;
    constexpr int kListening = 4;
    const std::string name = UniqueName("refilled");
    std::vector<HANDLE> listening;
    for (int i = 0; i < kListening; ++i) {
        listening.push_back(Server(name, kByteMode));
        ASSERT_NE(listening.back(), INVALID_HANDLE_VALUE) << GetLastError();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<DWORD> unexpected{ERROR_SUCCESS};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                HANDLE client = Client(name);
                if (client != INVALID_HANDLE_VALUE) {
                    ++connected;
                    CloseHandle(client);
                    return;
                }
                if (GetLastError() != ERROR_PIPE_BUSY) unexpected = GetLastError();
            }
        });
    }
    // Waits for a client on every instance at once, and replaces each that has one by a new one.
    std::vector<std::unique_ptr<Record>> records;
    DWORD failed = ERROR_SUCCESS;
    auto listen = [&](size_t slot) {
        records[slot] = std::make_unique<Record>();
        if (ConnectNamedPipe(listening[slot], &*records[slot])) {
            SetEvent(records[slot]->Event());
            return;
        }
        const DWORD error = GetLastError();
        // A client that came, or came and went, before the call is served as well.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            SetEvent(records[slot]->Event());
        } else if (error != ERROR_IO_PENDING) {
            failed = error;
        }
    };
    records.resize(kListening);
    for (size_t slot = 0; slot < kListening; ++slot) listen(slot);
    int served = 0;
    while (served < kClients && failed == ERROR_SUCCESS) {
        HANDLE events[kListening];
        for (size_t slot = 0; slot < kListening; ++slot) events[slot] = records[slot]->Event();
        const DWORD woken = WaitForMultipleObjects(kListening, events, FALSE, 10000);
        if (woken >= WAIT_OBJECT_0 + kListening) {
            failed = woken;
            break;
        }
        const size_t slot = woken - WAIT_OBJECT_0;
        ++served;
        CloseHandle(listening[slot]);
        listening[slot] = Server(name, kByteMode);
        if (listening[slot] == INVALID_HANDLE_VALUE) {
            failed = GetLastError();
            break;
        }
        listen(slot);
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failed, DWORD{ERROR_SUCCESS});
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(connected.load(), kClients);
    EXPECT_EQ(unexpected.load(), DWORD{ERROR_SUCCESS}) << "a client failed otherwise than busy";
    for (HANDLE h : listening) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST(PipeConnectTest, ClientBeforeConnectBusyAndNoData) {
    const std::string name = UniqueName("connect");
    HANDLE server = Server(name, kByteMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "a client may come before ConnectNamedPipe";
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "the only instance has its client";
    // Written before the server accepted: kept for it.
    EXPECT_EQ(WriteText(client, "early").error, 0u);
    Record record;
    EXPECT_FALSE(ConnectNamedPipe(server, &record));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    EXPECT_EQ(WaitForSingleObject(record.Event(), 0), WAIT_TIMEOUT) << "nothing signalled";
    char buffer[16];
    const Outcome got = Read(server, buffer, sizeof buffer);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(std::string(buffer, got.count), "early");
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "a connected instance is busy";
    CloseHandle(client);
    CloseHandle(server);

    // A client that came and went before ConnectNamedPipe.
    HANDLE lonely = Server(name, kByteMode);
    ASSERT_NE(lonely, INVALID_HANDLE_VALUE);
    HANDLE gone = Client(name);
    ASSERT_NE(gone, INVALID_HANDLE_VALUE);
    CloseHandle(gone);
    Record second;
    EXPECT_FALSE(ConnectNamedPipe(lonely, &second));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(lonely);
}

TEST(PipeConnectTest, PendingConnectSignalsTheInstanceWithoutAnEvent) {
    const std::string name = UniqueName("pending");
    HANDLE server = Server(name, kMessageMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    OVERLAPPED record{};
    EXPECT_FALSE(ConnectNamedPipe(server, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(server, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(server, 50), WAIT_TIMEOUT);
    std::promise<void> collected;
    std::thread client([&] {
        // The client comes while the server is inside its wait, and stays until the server
        // has collected the connect.
        ASSERT_TRUE(WaitUntilBlocked(1));
        HANDLE h = Client(name);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        collected.get_future().wait();
        CloseHandle(h);
    });
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[2] = {stop, server};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(GetOverlappedResult(server, &record, &count, FALSE)) << GetLastError();
    collected.set_value();
    client.join();
    CloseHandle(stop);
    CloseHandle(server);
}

TEST(PipeMessageTest, ShortReadGetsMoreDataAndTheRest) {
    Pair pair(true, "short");
    ASSERT_EQ(WriteText(pair.client, "hello world").error, 0u);
    ASSERT_EQ(WriteText(pair.client, "next").error, 0u);
    char buffer[32];
    Outcome got = Read(pair.server, buffer, 5);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buffer, got.count), "hello");
    got = Read(pair.server, buffer, 3);
    EXPECT_EQ(got.error, ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buffer, got.count), " wo");
    got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, got.count), "rld") << "the rest, and not the next message";
    got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got.count), "next");

    // A short read that must wait: GetOverlappedResult reports ERROR_MORE_DATA with the count.
    Record record;
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.client, buffer, 4, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(WriteText(pair.server, "abcdefgh").error, 0u);
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(pair.client, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buffer, count), "abcd");
    got = Read(pair.client, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got.count), "efgh");
}

TEST(PipeMessageTest, ZeroByteAndHugeMessages) {
    Pair pair(true, "sizes");
    ASSERT_EQ(Write(pair.client, "", 0).error, 0u);
    ASSERT_EQ(WriteText(pair.client, "after").error, 0u);
    char buffer[16];
    Outcome got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0u) << "a message of 0 bytes reads as 0 bytes";
    got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got.count), "after");
    got = Read(pair.server, buffer, 0);
    EXPECT_TRUE(got.ok) << "a zero-byte read completes at once";
    EXPECT_EQ(got.count, 0u);

    constexpr DWORD kHuge = 16u << 20;
    std::vector<unsigned char> out(kHuge);
    for (DWORD i = 0; i < kHuge; ++i) out[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    std::vector<unsigned char> in(kHuge + 1);
    Outcome written{};
    std::thread writer([&] { written = Write(pair.server, out.data(), kHuge); });
    got = Read(pair.client, in.data(), kHuge + 1);
    writer.join();
    EXPECT_EQ(written.error, 0u);
    EXPECT_EQ(written.count, kHuge);
    EXPECT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.count, kHuge);
    EXPECT_EQ(memcmp(in.data(), out.data(), kHuge), 0);
}

// Short messages go out joined to their header, longer ones in two parts: sent until one waits
// for room (the first of 1 MiB, which the socket takes only part of), each arrives whole and in
// order once the reader drains the pipe.
TEST(PipeMessageTest, MessagesOfEveryLengthKeepTheirBoundsWhenTheSocketFills) {
    Pair pair(true, "fill");
    const DWORD lengths[] = {0, 1, 3, 511, 512, 513, 4000, 1u << 20};
    std::vector<std::string> sent;
    Record record;
    DWORD count = 0;
    for (size_t i = 0;; ++i) {
        ASSERT_LT(i, 100000u) << "the socket never filled";
        std::string message(lengths[i % std::size(lengths)], '\0');
        for (size_t j = 0; j < message.size(); ++j) {
            message[j] = static_cast<char>((i * 131 + j * 7) % 251);
        }
        // The write that waits reads from its buffer until it ends: the last of `sent`, which
        // no later message moves.
        sent.push_back(std::move(message));
        if (!WriteFile(pair.client, sent.back().data(), static_cast<DWORD>(sent.back().size()),
                       &count, &record)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            break;
        }
    }
    // The waiting write goes on only while somebody waits for it (bounded, so that a failed
    // read below ends the test rather than hanging it).
    BOOL finished = FALSE;
    std::thread writer(
        [&] { finished = GetOverlappedResultEx(pair.client, &record, &count, 10000, FALSE); });
    std::vector<char> buffer(1u << 20);
    for (size_t i = 0; i < sent.size(); ++i) {
        const Outcome got = Read(pair.server, buffer.data(), static_cast<DWORD>(buffer.size()));
        EXPECT_TRUE(got.ok) << i << ": " << got.error;
        if (!got.ok || std::string(buffer.data(), got.count) != sent[i]) {
            ADD_FAILURE() << "message " << i << " of " << sent.size() << " arrived otherwise";
            break;
        }
    }
    writer.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(count, sent.back().size());
}

// A message whose length and header do not fit in a DWORD together cannot be framed (nor
// carried by Win32): the write is refused before a byte leaves, so the peer's next message is
// the one written after it, whole. The code refuses before it reads the buffer, so a count far
// beyond the small buffer is safe here.
TEST(PipeMessageTest, AMessageTooLongToFrameIsRefusedBeforeAnythingIsSent) {
    Pair pair(true, "toolong");
    const char small[8] = "payload";
    const struct {
        DWORD count;
        bool overlapped;
        const char* why;
    } rows[] = {
        {0xFFFFFFFCu, true, "one beyond the longest message"},
        {0xFFFFFFFFu, true, "the largest count"},
        {0xFFFFFFFCu, false, "synchronous, without a record"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Record record;
        DWORD count = 12345;
        EXPECT_FALSE(
            WriteFile(pair.client, small, row.count, &count, row.overlapped ? &record : nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(StandinActiveOperations(pair.client), 0) << "nothing left pending";
        ASSERT_EQ(WriteText(pair.client, row.why).error, 0u);
        char buffer[64];
        const Outcome got = Read(pair.server, buffer, sizeof buffer);
        EXPECT_TRUE(got.ok) << got.error;
        EXPECT_EQ(std::string(buffer, got.count), row.why);
    }
}

TEST(PipeMessageTest, ByteReadModeCrossesMessageBoundaries) {
    Pair pair(true, "bytereads");
    DWORD mode = PIPE_READMODE_BYTE;
    ASSERT_TRUE(SetNamedPipeHandleState(pair.server, &mode, nullptr, nullptr));
    ASSERT_EQ(WriteText(pair.client, "ab").error, 0u);
    ASSERT_EQ(Write(pair.client, "", 0).error, 0u);
    ASSERT_EQ(WriteText(pair.client, "cde").error, 0u);
    char buffer[16];
    std::string all;
    while (all.size() < 5) {
        const Outcome got = Read(pair.server, buffer, sizeof buffer);
        ASSERT_TRUE(got.ok) << got.error;
        all.append(buffer, got.count);
    }
    EXPECT_EQ(all, "abcde");
}

TEST(PipeMessageTest, ClientEndStartsInByteReadMode) {
    const std::string name = UniqueName("clientmode");
    HANDLE server = Server(name, kMessageMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Connect(server), ERROR_PIPE_CONNECTED);
    ASSERT_EQ(WriteText(server, "abc").error, 0u);
    ASSERT_EQ(WriteText(server, "def").error, 0u);
    // Both messages are there before the read: a byte-mode read takes them together.
    char buffer[16];
    std::string all;
    while (all.size() < 6) {
        const Outcome got = Read(client, buffer, sizeof buffer);
        ASSERT_TRUE(got.ok) << got.error;
        all.append(buffer, got.count);
    }
    EXPECT_EQ(all, "abcdef");
    CloseHandle(client);
    CloseHandle(server);
}

// A wait goes straight to poll when the read's last attempt found the socket empty; a change
// of read mode since then must still let the read complete with the part it holds.
TEST(PipeMessageTest, ReadModeChangedWhileAReadWaitsCompletesWithThePart) {
    constexpr DWORD kHuge = 16u << 20;
    // The records outlive the pair, whose close ends the transfers still pending on them.
    Record writeRecord;
    Record readRecord;
    Pair pair(true, "modechange");
    std::vector<char> out(kHuge, 'm');
    DWORD count = 0;
    ASSERT_FALSE(WriteFile(pair.client, out.data(), kHuge, &count, &writeRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << "the socket takes only part of the message";
    std::vector<char> in(kHuge);
    ASSERT_FALSE(ReadFile(pair.server, in.data(), kHuge, &count, &readRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << "only part of the message has come";
    DWORD mode = PIPE_READMODE_BYTE;
    ASSERT_TRUE(SetNamedPipeHandleState(pair.server, &mode, nullptr, nullptr));
    // Nobody carries the write on, so no more bytes come: only the new mode can end the read.
    auto waiter = std::async(std::launch::async, [&] {
        DWORD got = 0;
        const BOOL ok = GetOverlappedResult(pair.server, &readRecord, &got, TRUE);
        return Outcome{ok, ok ? 0u : GetLastError(), got};
    });
    const bool ended = waiter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) {
        pair.CloseServer();  // ends the read, so that the waiter returns
    }
    const Outcome got = waiter.get();
    EXPECT_TRUE(ended) << "the read waited for bytes although it had some, in byte read mode";
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_GT(got.count, 0u);
    ASSERT_LT(got.count, kHuge);
    EXPECT_EQ(memcmp(in.data(), out.data(), got.count), 0);
}

// The two counts of PeekNamedPipe, and what it refuses or reports instead of counting.
TEST(PipePeekTest, CountsWhatArrivedWithoutTakingIt) {
    DWORD total = 99;
    DWORD left = 99;
    const auto peek = [&](HANDLE pipe) {
        return PeekNamedPipe(pipe, nullptr, 0, nullptr, &total, &left) ? 0u : GetLastError();
    };
    EXPECT_EQ(peek(reinterpret_cast<HANDLE>(0x7654)), ERROR_INVALID_HANDLE);
    const std::string lonely = UniqueName("peek-listening");
    HANDLE listening = Server(lonely, kByteMode);
    ASSERT_NE(listening, INVALID_HANDLE_VALUE);
    EXPECT_EQ(peek(listening), ERROR_PIPE_LISTENING) << "a server end without its client";
    CloseHandle(listening);

    Pair bytes(false, "peek-bytes");
    ASSERT_EQ(WriteText(bytes.server, "abc").error, 0u);
    ASSERT_EQ(WriteText(bytes.server, "de").error, 0u);
    ASSERT_EQ(peek(bytes.client), 0u);
    EXPECT_EQ(total, 5u) << "a stream counts its bytes";
    EXPECT_EQ(left, 0u) << "and has no messages";
    char buffer[32];
    char one = 0;
    EXPECT_FALSE(PeekNamedPipe(bytes.client, &one, 1, nullptr, &total, &left));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "the stand-in copies no bytes";
    ASSERT_EQ(Read(bytes.client, buffer, 2).count, 2u);
    ASSERT_EQ(peek(bytes.client), 0u);
    EXPECT_EQ(total, 3u);

    Pair messages(true, "peek-messages");
    ASSERT_EQ(WriteText(messages.server, "hello").error, 0u);
    ASSERT_EQ(WriteText(messages.server, "").error, 0u);
    ASSERT_EQ(WriteText(messages.server, "ab").error, 0u);
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(total, 7u) << "the bytes of the messages, without their framing";
    EXPECT_EQ(left, 5u) << "the message the next read takes";
    EXPECT_EQ(Read(messages.client, buffer, 2).error, ERROR_MORE_DATA);
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(left, 3u) << "the rest of the message a read began";
    ASSERT_EQ(Read(messages.client, buffer, sizeof buffer).count, 3u);
    ASSERT_EQ(Read(messages.client, buffer, sizeof buffer).count, 0u);
    ASSERT_EQ(Read(messages.client, buffer, sizeof buffer).count, 2u);

    // A pending read owns what arrives, so nothing is counted while it waits.
    Record record;
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(messages.client, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(total, 0u);
    ASSERT_EQ(WriteText(messages.server, "xyz").error, 0u);
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(total, 0u);
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(messages.client, &record, &count, FALSE));
    EXPECT_EQ(std::string(buffer, count), "xyz");

    // A message longer than what the pipe holds ahead of a read is counted as far as it holds
    // it: over the socket the 64 KiB read-ahead, over a shared ring the ring, which holds what
    // a socket's send buffer holds (rounded up to a power of two) and which the write fills
    // before it waits.
    const bool ringed = std::string(StandinSharedMemoryPath(messages.client)) == "ring";
    const size_t ring = RingCapacityOfThisSystem();
    const std::string large(100 * 1024 + (ringed ? ring : 0), 'L');
    auto writer =
        std::async(std::launch::async, [&] { return WriteText(messages.server, large).error; });
    if (ringed) {
        ASSERT_TRUE(WaitUntilBlocked(1));
    } else {
        ASSERT_EQ(writer.get(), 0u);
    }
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(left, large.size());
    EXPECT_EQ(total, (ringed ? ring : 64u * 1024) - 4) << "less the message's header";
    std::vector<char> whole(large.size());
    ASSERT_EQ(Read(messages.client, whole.data(), static_cast<DWORD>(whole.size())).count,
              large.size());
    if (ringed) {
        EXPECT_EQ(writer.get(), 0u);
    }

    // What a peer sent before it closed is counted until it is read; then the pipe is broken.
    ASSERT_EQ(WriteText(messages.server, "end").error, 0u);
    messages.CloseServer();
    ASSERT_EQ(peek(messages.client), 0u);
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(Read(messages.client, buffer, sizeof buffer).count, 3u);
    EXPECT_EQ(peek(messages.client), ERROR_BROKEN_PIPE);
    bytes.CloseServer();
    ASSERT_EQ(Read(bytes.client, buffer, sizeof buffer).count, 3u);
    EXPECT_EQ(peek(bytes.client), ERROR_BROKEN_PIPE);
}

TEST(PipeByteTest, StreamAcrossWrites) {
    Pair pair(false, "stream");
    ASSERT_EQ(WriteText(pair.client, "one").error, 0u);
    ASSERT_EQ(WriteText(pair.client, "two").error, 0u);
    EXPECT_EQ(Write(pair.client, "", 0).count, 0u) << "a zero-byte write sends nothing";
    char buffer[16];
    std::string all;
    while (all.size() < 6) {
        const Outcome got = Read(pair.server, buffer, sizeof buffer);
        ASSERT_TRUE(got.ok) << got.error;
        all.append(buffer, got.count);
    }
    EXPECT_EQ(all, "onetwo");
    {
        // A transfer that completes inside the call returns TRUE and still sets its event.
        Record record;
        DWORD count = 0;
        ASSERT_TRUE(SetEvent(record.Event()));
        EXPECT_TRUE(WriteFile(pair.client, "!", 1, &count, &record));
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(WaitForSingleObject(record.Event(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(GetOverlappedResult(pair.client, &record, &count, FALSE));
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(ReadFile(pair.server, buffer, 1, &count, &record));
        EXPECT_EQ(buffer[0], '!');
    }
    // Smaller reads split a write.
    ASSERT_EQ(WriteText(pair.server, "abcdef").error, 0u);
    Outcome got = Read(pair.client, buffer, 4);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, got.count), "abcd");
    got = Read(pair.client, buffer, 4);
    EXPECT_EQ(std::string(buffer, got.count), "ef");
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_FALSE(SetNamedPipeHandleState(pair.client, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A write right after the peer closed fails, however recently the end wrote before: over a
// ring the closing end says so in the ring, which the write reads without a system call.
TEST(PipeCloseTest, AWriteRightAfterThePeersCloseFails) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "message" : "byte");
        Pair pair(message, "closed-then-write");
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(WriteText(pair.server, "abc").error, 0u);
            char buffer[8];
            ASSERT_EQ(Read(pair.client, buffer, sizeof buffer).count, 3u);
        }
        pair.CloseClient();
        EXPECT_EQ(WriteText(pair.server, "abc").error, ERROR_NO_DATA);
    }
}

TEST(PipeCloseTest, PeerCloseGivesBufferedDataThenBrokenPipe) {
    for (bool message : {true, false}) {
        SCOPED_TRACE(message ? "message" : "byte");
        Pair pair(message, "peerclose");
        ASSERT_EQ(WriteText(pair.client, "last words").error, 0u);
        pair.CloseClient();
        char buffer[32];
        Outcome got = Read(pair.server, buffer, sizeof buffer);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(std::string(buffer, got.count), "last words") << "nothing written is lost";
        got = Read(pair.server, buffer, sizeof buffer);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, ERROR_BROKEN_PIPE);
        got = WriteText(pair.server, "anyone?");
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, ERROR_NO_DATA);
    }
}

TEST(PipeCloseTest, ClosingFromAnotherThreadEndsPendingReadAndConnect) {
    Pair pair(true, "closer");
    Record readRecord;
    char buffer[16];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.client, buffer, sizeof buffer, &count, &readRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const std::string lonelyName = UniqueName("lonely");
    HANDLE lonely = Server(lonelyName, kByteMode);
    ASSERT_NE(lonely, INVALID_HANDLE_VALUE);
    Record connectRecord;
    ASSERT_FALSE(ConnectNamedPipe(lonely, &connectRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    const HANDLE client = pair.client;
    std::thread closer([&] {
        EXPECT_TRUE(WaitUntilBlocked(1));
        EXPECT_TRUE(CloseHandle(client));
        EXPECT_TRUE(CloseHandle(lonely));
    });
    // Both waits are bounded generously; a close wakes them at once.
    EXPECT_EQ(WaitForSingleObject(readRecord.Event(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(connectRecord.Event(), 10000), WAIT_OBJECT_0);
    closer.join();
    pair.client = INVALID_HANDLE_VALUE;
    // The records alone carry the outcome, whatever handle is passed.
    EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &readRecord, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &connectRecord, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // The server end of the pair sees its peer gone.
    const Outcome got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_EQ(got.error, ERROR_BROKEN_PIPE);
}

TEST(PipeCloseTest, GetOverlappedResultWaitCarriesTheTransfer) {
    Pair pair(false, "waitresult");
    Record record;
    char buffer[16];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread writer([&] {
        ASSERT_TRUE(WaitUntilBlocked(1));
        WriteText(pair.client, "late");
    });
    EXPECT_TRUE(GetOverlappedResult(pair.server, &record, &count, TRUE)) << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "late");
    EXPECT_EQ(WaitForSingleObject(record.Event(), 0), WAIT_OBJECT_0) << "the event is set";
    writer.join();
}

TEST(PipeWaitTest, GetOverlappedResultExWaitsUpToItsLimit) {
    Pair pair(false, "waitlimit");
    Record record;
    char buffer[16];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(GetOverlappedResultEx(pair.server, &record, &count, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE) << "no limit at all: no wait";
    EXPECT_FALSE(GetOverlappedResultEx(pair.server, &record, &count, 20, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_FALSE(HasOverlappedIoCompleted(&record.overlapped)) << "a timeout leaves the read on";
    std::thread writer([&] {
        ASSERT_TRUE(WaitUntilBlocked(1));
        WriteText(pair.client, "in time");
    });
    EXPECT_TRUE(GetOverlappedResultEx(pair.server, &record, &count, 10000, FALSE))
        << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "in time");
    writer.join();
    // A completed record answers at once, whatever the limit.
    EXPECT_TRUE(GetOverlappedResultEx(INVALID_HANDLE_VALUE, &record, &count, 0, FALSE));
    EXPECT_EQ(count, 7u);
}

TEST(PipeByteTest, WriteWaitsUntilThePeerHasTakenEveryByte) {
    Pair pair(false, "bigwrite");
    constexpr DWORD kSize = 8u << 20;
    std::vector<char> out(kSize, 'b');
    Record record;
    DWORD count = 0;
    ASSERT_FALSE(WriteFile(pair.client, out.data(), kSize, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << "far more than the socket holds";
    EXPECT_FALSE(GetOverlappedResult(pair.client, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(record.Event(), 50), WAIT_TIMEOUT) << "nobody reads yet";
    size_t taken = 0;
    std::thread reader([&] {
        std::vector<char> in(1 << 16);
        while (taken < kSize) {
            const Outcome got = Read(pair.server, in.data(), static_cast<DWORD>(in.size()));
            if (!got.ok) break;
            taken += got.count;
        }
    });
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(pair.client, &record, &count, FALSE));
    EXPECT_EQ(count, kSize) << "complete with the full count";
    reader.join();
    EXPECT_EQ(taken, kSize);

    // A write that waits for a reader ends with a broken pipe when another thread closes it.
    ASSERT_FALSE(WriteFile(pair.client, out.data(), kSize, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread closer([&] {
        EXPECT_TRUE(WaitUntilBlocked(1));
        CloseHandle(pair.client);
    });
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    closer.join();
    pair.client = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

TEST(PipeCloseTest, CloseRacesWithPendingTransfersEndEveryOne) {
    // Many rounds of a close on one thread against a read and a write just started on others;
    // every operation ends, with data or a broken pipe, and nothing hangs or crashes.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Pair pair(round % 2 == 0, "race");
        const HANDLE client = pair.client;
        std::atomic<bool> go{false};
        DWORD readError = 0, writeError = 0;
        std::thread reader([&] {
            while (!go) std::this_thread::yield();
            char buffer[16];
            readError = Read(client, buffer, sizeof buffer).error;
        });
        std::thread writer([&] {
            while (!go) std::this_thread::yield();
            static std::vector<char> bulk(4u << 20, 'r');
            writeError = Write(client, bulk.data(), static_cast<DWORD>(bulk.size())).error;
        });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
        EXPECT_TRUE(CloseHandle(client));
        pair.client = INVALID_HANDLE_VALUE;
        reader.join();
        writer.join();
        EXPECT_TRUE(readError == ERROR_BROKEN_PIPE || readError == ERROR_INVALID_HANDLE)
            << readError;
        EXPECT_TRUE(writeError == ERROR_BROKEN_PIPE || writeError == ERROR_INVALID_HANDLE)
            << writeError;
    }
}

TEST(PipeIoTest, TransfersOnAListeningInstanceAndBadHandles) {
    const std::string name = UniqueName("listening");
    HANDLE server = Server(name, kByteMode);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD count = 0;
    Record record;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &count, &record));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    EXPECT_FALSE(WriteFile(server, "x", 1, &count, &record));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    CloseHandle(server);
    const HANDLE bad[] = {server, nullptr, INVALID_HANDLE_VALUE,
                          reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678))};
    for (HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &count, &record));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &count, &record));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ConnectNamedPipe(h, &record));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(GetNamedPipeInfo(h, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        DWORD mode = 0;
        EXPECT_FALSE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(CloseHandle(server)) << "closed twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PipeIoTest, SynchronousTransfersWithoutARecord) {
    Pair pair(true, "sync");
    DWORD count = 0;
    std::thread writer([&] {
        ASSERT_TRUE(WaitUntilBlocked(1));
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(pair.client, "sync", 4, &written, nullptr));
        EXPECT_EQ(written, 4u);
    });
    char buffer[8];
    EXPECT_TRUE(ReadFile(pair.server, buffer, sizeof buffer, &count, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(buffer, count), "sync");
    writer.join();
}

// A wait that cannot block still tries a pending read once, so that it sees bytes that came
// after the read found the pipe empty, on one handle or among several.
TEST(PipeIoTest, ZeroTimeoutWaitTakesBytesThatCameAfterTheRead) {
    const struct {
        const char* what;
        bool message;
        bool several;
    } cases[] = {
        {"message pipe, one handle", true, false},
        {"byte pipe, one handle", false, false},
        {"message pipe, several handles", true, true},
        {"byte pipe, several handles", false, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Record record;
        Record other;
        Pair pair(row.message, "zerowait");
        char buffer[16];
        DWORD count = 0;
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WriteText(pair.client, "late").error, 0u);
        const HANDLE handles[] = {other.Event(), record.Event()};
        const DWORD result = row.several ? WaitForMultipleObjects(2, handles, FALSE, 0)
                                         : WaitForSingleObject(record.Event(), 0);
        EXPECT_EQ(result, row.several ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0);
        EXPECT_TRUE(GetOverlappedResult(pair.server, &record, &count, FALSE)) << GetLastError();
        EXPECT_EQ(std::string(buffer, count), "late");
    }
}

}  // namespace

namespace {

// A record on a pending read of `pipe`, with an event of the caller's.
void StartRead(HANDLE pipe, OVERLAPPED& record, HANDLE event, char* buffer, DWORD size) {
    record = OVERLAPPED{};
    record.hEvent = event;
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pipe, buffer, size, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
}

}  // namespace

// Every operation that shares an event takes part in a wait on it, however many there are and
// whichever of them the data comes for; the wait sees data that came before it and during it.
TEST(PipeWaitTest, NineReadsShareOneEvent) {
    constexpr int kReads = 9;
    const struct {
        int target;
        bool whileBlocked;
        const char* why;
    } rows[] = {
        {0, false, "the oldest, data there before the wait"},
        {0, true, "the oldest, data while the wait blocks"},
        {4, false, "one in the middle"},
        {8, true, "the newest, data while the wait blocks"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<std::unique_ptr<Pair>> pairs;
        OVERLAPPED records[kReads];
        char buffers[kReads][16];
        for (int i = 0; i < kReads; ++i) {
            pairs.push_back(std::make_unique<Pair>(i % 2 == 0, "shared"));
            StartRead(pairs[i]->server, records[i], event, buffers[i], sizeof buffers[i]);
        }
        std::thread writer;
        if (row.whileBlocked) {
            writer = std::thread([&] {
                ASSERT_TRUE(WaitUntilBlocked(1));
                EXPECT_EQ(WriteText(pairs[row.target]->client, "data").error, 0u);
            });
        } else {
            EXPECT_EQ(WriteText(pairs[row.target]->client, "data").error, 0u);
        }
        EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
        if (writer.joinable()) writer.join();
        for (int i = 0; i < kReads; ++i) {
            EXPECT_EQ(HasOverlappedIoCompleted(&records[i]), i == row.target) << i;
        }
        DWORD count = 0;
        EXPECT_TRUE(
            GetOverlappedResult(pairs[row.target]->server, &records[row.target], &count, FALSE));
        EXPECT_EQ(std::string(buffers[row.target], count), "data");
        // The rest end with a broken pipe when their pipes close, and set the event again.
        ResetEvent(event);
        for (int i = 0; i < kReads; ++i) {
            if (i != row.target) pairs[i]->CloseServer();
        }
        for (int i = 0; i < kReads; ++i) {
            EXPECT_TRUE(HasOverlappedIoCompleted(&records[i])) << i;
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        CloseHandle(event);
    }
}

// A wait whose lists cannot grow fails with ERROR_NOT_ENOUGH_MEMORY instead of throwing out of
// a C call, keeps no reference to the ends it looked at (else their descriptors would outlive
// their handles), and leaves their operations pending for the next wait.
TEST(PipeWaitTest, AWaitWithoutMemoryFailsAndKeepsNoReference) {
    if (!failingnew::kFailingNewAvailable) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    // What the process keeps open for good (the pipe directory) is opened before counting.
    { Pair warmUp(true, "warmup"); }
    // A wait keeps on its stack the four operations of each of 68 pipe ends (a wait for 64 ends,
    // and four whose writes the thread left pending), one descriptor per object and operation,
    // and the owners of the operations; it allocates only beyond that. With reads of 69 ends
    // sharing the event, the operations overflow first (once every reference of those before
    // was taken), then the owners; with 84 ends, the descriptors before the owners.
    const struct {
        int reads;
        int failingNew;
        const char* why;
    } rows[] = {
        {69, 1, "the operations beyond the stack's room, after the references before were taken"},
        {69, 2, "the owners for the poll, after every reference was taken"},
        {84, 2, "the descriptors for the poll, after every reference was taken"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const size_t before = OpenDescriptors();
        {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::vector<std::unique_ptr<Pair>> pairs;
            std::vector<OVERLAPPED> records(row.reads);
            std::vector<std::array<char, 16>> buffers(row.reads);
            for (int i = 0; i < row.reads; ++i) {
                pairs.push_back(std::make_unique<Pair>(true, "nomemory"));
                StartRead(pairs[i]->server, records[i], event, buffers[i].data(),
                          static_cast<DWORD>(buffers[i].size()));
            }
            DWORD result = 0;
            DWORD error = 0;
            bool refused = false;
            std::thread waiter([&] {
                failingnew::FailNthNew(row.failingNew);
                result = WaitForSingleObject(event, 0);
                error = GetLastError();
                refused = failingnew::NewHasFailed();
                failingnew::FailNthNew(0);
            });
            waiter.join();
            ASSERT_TRUE(refused) << "the wait allocated fewer times";
            EXPECT_EQ(result, WAIT_FAILED);
            EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
            for (int i = 0; i < row.reads; ++i) {
                EXPECT_EQ(StandinActiveOperations(pairs[i]->server), 1) << i;
                EXPECT_EQ(WriteText(pairs[i]->client, "data").error, 0u);
            }
            EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
            for (int i = 0; i < row.reads; ++i) {
                DWORD count = 0;
                EXPECT_TRUE(GetOverlappedResult(pairs[i]->server, &records[i], &count, TRUE))
                    << GetLastError();
                EXPECT_EQ(std::string(buffers[i].data(), count), "data");
            }
            CloseHandle(event);
        }
        EXPECT_EQ(OpenDescriptors(), before) << "descriptors outlived their handles";
    }
}

// Making a server instance or opening a client without memory fails with
// ERROR_NOT_ENOUGH_MEMORY instead of throwing out of a C call, and releases what the call had
// taken: each allocation of the call is refused in turn until the call needs no more.
TEST(PipeWaitTest, CreatingAnEndWithoutMemoryFailsAndLeavesNoDescriptor) {
    if (!failingnew::kFailingNewAvailable) {
        GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
    }
    { Pair warmUp(true, "warmup"); }
    const std::string name = UniqueName("nomemorycreate");
    const std::u16string wide = Wide(name);
    const struct {
        bool server;
        const char* why;
    } rows[] = {
        {true, "CreateNamedPipeW: the listener, then the pipe end"},
        {false, "CreateFileW: the pipe end, after the connection was made"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        int refusals = 0;
        // For the clients, the name keeps an instance with its client throughout, so that what
        // the process keeps of the name's files for its clients is there before each call.
        HANDLE keeper = row.server ? INVALID_HANDLE_VALUE : Server(name, kMessageMode);
        HANDLE keeperClient = row.server ? INVALID_HANDLE_VALUE : Client(name);
        if (!row.server) {
            ASSERT_NE(keeperClient, INVALID_HANDLE_VALUE) << GetLastError();
        }
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(nth);
            // A client needs a free instance of its own: a refused open still took the one it
            // reached.
            HANDLE listening = row.server ? INVALID_HANDLE_VALUE : Server(name, kMessageMode);
            if (!row.server) {
                ASSERT_NE(listening, INVALID_HANDLE_VALUE) << GetLastError();
            }
            const size_t before = OpenDescriptors();
            failingnew::FailNthNew(nth);
            HANDLE handle =
                row.server ? CreateNamedPipeW(wide.c_str(), kOpenMode, kMessageMode,
                                              PIPE_UNLIMITED_INSTANCES, 4096, 8192, 0, nullptr)
                           : CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            const DWORD error = GetLastError();
            const bool refused = failingnew::NewHasFailed();
            failingnew::FailNthNew(0);
            const size_t after = OpenDescriptors();
            if (listening != INVALID_HANDLE_VALUE) CloseHandle(listening);
            if (!refused) {
                ASSERT_NE(handle, INVALID_HANDLE_VALUE) << error;
                EXPECT_TRUE(CloseHandle(handle));
                break;
            }
            ++refusals;
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(after, before) << "the failed call left a descriptor behind";
        }
        EXPECT_GE(refusals, 1) << "the call allocated nothing";
        if (!row.server) {
            CloseHandle(keeperClient);
            CloseHandle(keeper);
        }
    }
}

// A message read that waits for the rest of its message ends with the part it has once the pipe
// is switched to byte read mode, whoever carries it on. A waiter for the read alone blocks in its
// receive and is interrupted; a waiter that also waits for another object polls, and another
// thread completes the read: nothing more comes on the socket, so only the completion itself
// can wake it.
TEST(PipeWaitTest, AWaitingMessageReadEndsWithItsPartWhenTheModeChanges) {
    for (const bool waiterPolls : {false, true}) {
        SCOPED_TRACE(waiterPolls ? "the waiter polls" : "the waiter receives");
        Pair pair(true, "completer");
        // A message far beyond what the socket holds, written with nobody driving the write on:
        // the reader gets its first part and then waits for the rest.
        std::vector<char> message(8u << 20, 'm');
        Record writeRecord;
        DWORD count = 0;
        ASSERT_FALSE(WriteFile(pair.client, message.data(), static_cast<DWORD>(message.size()),
                               &count, &writeRecord));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::vector<char> buffer(message.size());
        Record readRecord;
        ASSERT_FALSE(ReadFile(pair.server, buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                              &readRecord));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        Record idle;
        auto waiter = std::async(std::launch::async, [&] {
            DWORD got = 0;
            if (waiterPolls) {
                const HANDLE events[] = {readRecord.Event(), idle.Event()};
                if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    return Outcome{FALSE, GetLastError(), 0};
                }
            }
            const BOOL ok = GetOverlappedResult(pair.server, &readRecord, &got, !waiterPolls);
            return Outcome{ok, ok ? 0u : GetLastError(), got};
        });
        ASSERT_TRUE(WaitUntilBlocked(1));
        DWORD mode = PIPE_READMODE_BYTE;
        ASSERT_TRUE(SetNamedPipeHandleState(pair.server, &mode, nullptr, nullptr));
        DWORD part = 0;
        if (waiterPolls) {
            ASSERT_TRUE(GetOverlappedResult(pair.server, &readRecord, &part, FALSE))
                << GetLastError();
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Outcome got = waiter.get();
        EXPECT_TRUE(got.ok) << got.error;
        EXPECT_GT(got.count, 0u);
        EXPECT_LT(got.count, message.size());
        if (waiterPolls) {
            EXPECT_EQ(got.count, part);
        }
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + got.count,
                                [](char c) { return c == 'm'; }));
        pair.CloseClient();
    }
}

// Runs once, on the thread about to block in a transfer's call.
std::function<void()> beforeCall;

void RunBeforeCall() {
    const std::function<void()> action = std::move(beforeCall);
    beforeCall = nullptr;
    if (action) action();
}

// A wait for one transfer alone blocks in the transfer's call: a read in its receive, a write
// that waits without a limit for room in its send. Everything that ends a wait ends that call,
// done by another thread while the call is blocked, or by the waiting thread itself just before
// the call starts, as when the interrupt comes too early for it.
TEST(PipeWaitTest, EverythingThatEndsAWaitEndsABlockedCall) {
    enum class Action { kPeerTransfers, kSetEvent, kCancel, kCloseOwn, kClosePeer };
    const struct {
        Action action;
        DWORD readError;
        DWORD writeError;
        const char* why;
    } rows[] = {
        {Action::kPeerTransfers, ERROR_SUCCESS, ERROR_SUCCESS, "the peer writes or reads"},
        {Action::kSetEvent, ERROR_IO_INCOMPLETE, ERROR_IO_INCOMPLETE, "its event is set"},
        {Action::kCancel, ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED, "it is cancelled"},
        {Action::kCloseOwn, ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, "its handle is closed"},
        {Action::kClosePeer, ERROR_BROKEN_PIPE, ERROR_NO_DATA, "the peer closes"},
    };
    // Far more than the socket holds, so that a write waits for the peer.
    const std::vector<char> bulk(8u << 20, 'b');
    const std::string hello = "hello";
    for (const auto& row : rows) {
        for (const bool write : {false, true}) {
            for (const bool early : {false, true}) {
                for (const bool message : {false, true}) {
                    SCOPED_TRACE(std::string(row.why) + (write ? ", a write" : ", a read") +
                                 (early ? ", before its call" : "") +
                                 (message ? ", message pipe" : ", byte pipe"));
                    Pair pair(message, "endcall");
                    // The read is the server's, the write the client's.
                    HANDLE& own = write ? pair.client : pair.server;
                    Record record;
                    std::vector<char> buffer(write ? bulk : std::vector<char>(16));
                    DWORD count = 0;
                    const BOOL started =
                        write ? WriteFile(own, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          &count, &record)
                              : ReadFile(own, buffer.data(), static_cast<DWORD>(buffer.size()),
                                         &count, &record);
                    ASSERT_FALSE(started);
                    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
                    std::thread peer;
                    std::vector<char> received;
                    const auto act = [&] {
                        switch (row.action) {
                            case Action::kPeerTransfers:
                                if (!write) {
                                    EXPECT_EQ(WriteText(pair.client, hello).error, 0u);
                                    break;
                                }
                                peer = std::thread([&] {
                                    std::vector<char> part(bulk.size());
                                    while (received.size() < bulk.size()) {
                                        const Outcome got = Read(pair.server, part.data(),
                                                                 static_cast<DWORD>(part.size()));
                                        if (got.error != 0) break;
                                        received.insert(received.end(), part.begin(),
                                                        part.begin() + got.count);
                                    }
                                });
                                break;
                            case Action::kSetEvent:
                                EXPECT_TRUE(SetEvent(record.Event()));
                                break;
                            case Action::kCancel:
                                EXPECT_TRUE(CancelIoEx(own, &record));
                                break;
                            case Action::kCloseOwn:
                                write ? pair.CloseClient() : pair.CloseServer();
                                break;
                            case Action::kClosePeer:
                                write ? pair.CloseServer() : pair.CloseClient();
                                break;
                        }
                    };
                    if (early) {
                        beforeCall = act;
                        StandinSetBlockingCallHook(RunBeforeCall);
                    }
                    auto waiter = std::async(std::launch::async, [&] {
                        return WaitForSingleObject(record.Event(), INFINITE);
                    });
                    if (!early) {
                        ASSERT_TRUE(WaitUntilBlocked(1));
                        act();
                    }
                    const bool ended =
                        waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                    // A call left blocked is ended by the close, so that the test fails instead
                    // of hanging.
                    if (!ended && own != INVALID_HANDLE_VALUE) {
                        write ? pair.CloseClient() : pair.CloseServer();
                    }
                    StandinSetBlockingCallHook(nullptr);
                    ASSERT_TRUE(ended);
                    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
                    const BOOL ok = GetOverlappedResult(own, &record, &count, FALSE);
                    const DWORD error = write ? row.writeError : row.readError;
                    EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), error);
                    if (peer.joinable()) peer.join();
                    if (error == ERROR_SUCCESS) {
                        EXPECT_EQ(count, write ? bulk.size() : hello.size());
                        EXPECT_TRUE(write ? received == bulk
                                          : std::string(buffer.data(), count) == hello);
                    } else {
                        EXPECT_LT(count, write ? bulk.size() : 1u);
                    }
                    if (error == ERROR_IO_INCOMPLETE) {
                        // Still pending: ended here, before its record goes.
                        EXPECT_TRUE(CancelIoEx(own, &record));
                        EXPECT_FALSE(GetOverlappedResult(own, &record, &count, TRUE));
                        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
                    }
                }
            }
        }
    }
}

// A thread that blocks the stand-in's interrupt signal (SIGRTMAX-5) could not be interrupted
// in a receive: its waits poll, and a cancel from another thread still ends them.
TEST(PipeWaitTest, AWaitOfAThreadThatBlocksTheInterruptSignalStillEnds) {
    Pair pair(false, "masked");
    Record record;
    char buffer[16];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    auto waiter = std::async(std::launch::async, [&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGRTMAX - 5);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        return WaitForSingleObject(record.Event(), 30000);
    });
    ASSERT_TRUE(WaitUntilBlocked(1));
    EXPECT_TRUE(CancelIoEx(pair.server, &record));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(pair.server, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

// A receive ends when the wait's time is up; the read stays pending and a later wait gets its
// bytes. A read that one thread stops waiting for is carried on by another thread that began to
// wait for it meanwhile.
TEST(PipeWaitTest, AReadOutlivesAWaitThatTimesOut) {
    for (const bool secondWaiter : {false, true}) {
        SCOPED_TRACE(secondWaiter ? "a second thread waits on" : "one thread");
        Pair pair(false, "receivetimeout");
        Record record;
        char buffer[16];
        DWORD count = 0;
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::future<Outcome> second;
        if (secondWaiter) {
            // Started while this thread is about to block in the read's receive.
            beforeCall = [&] {
                second = std::async(std::launch::async, [&] {
                    DWORD got = 0;
                    const BOOL ok = GetOverlappedResult(pair.server, &record, &got, TRUE);
                    return Outcome{ok, ok ? 0u : GetLastError(), got};
                });
                EXPECT_TRUE(WaitUntilBlocked(1));
            };
            StandinSetBlockingCallHook(RunBeforeCall);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(record.Event(), 50), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        StandinSetBlockingCallHook(nullptr);
        EXPECT_EQ(StandinActiveOperations(pair.server), 1);
        ASSERT_EQ(WriteText(pair.client, "later").error, 0u);
        if (secondWaiter) {
            ASSERT_TRUE(second.valid());
            const bool ended =
                second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (!ended) pair.CloseServer();  // wakes it, so that the test fails instead of hanging
            ASSERT_TRUE(ended);
            const Outcome got = second.get();
            EXPECT_TRUE(got.ok) << got.error;
            EXPECT_EQ(std::string(buffer, got.count), "later");
        } else {
            EXPECT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
            ASSERT_TRUE(GetOverlappedResult(pair.server, &record, &count, FALSE));
            EXPECT_EQ(std::string(buffer, count), "later");
        }
    }
}

// A call refused because an operation of its kind is in progress leaves everything as it was:
// its own record and event, and the operation in progress.
TEST(PipeWaitTest, ARefusedCallChangesNothing) {
    Pair pair(false, "refused");
    Record first;
    char buffer[16];
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &first));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    Record second;
    ASSERT_TRUE(SetEvent(second.Event()));
    second.overlapped.Internal = 0x1234;
    char other[16];
    EXPECT_FALSE(ReadFile(pair.server, other, sizeof other, &count, &second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(second.Event(), 0), WAIT_OBJECT_0) << "the event stays set";
    EXPECT_EQ(second.overlapped.Internal, 0x1234u) << "the record is untouched";
    EXPECT_FALSE(HasOverlappedIoCompleted(&first.overlapped));
    ASSERT_EQ(WriteText(pair.client, "one").error, 0u);
    ASSERT_EQ(WaitForSingleObject(first.Event(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(pair.server, &first, &count, FALSE));
    EXPECT_EQ(std::string(buffer, count), "one");
}

// GetOverlappedResult with bWait waits out a pending record on its event whatever handle value
// it is given, and gives the outcome the record ends with.
TEST(PipeWaitTest, GetOverlappedResultWaitsOnTheRecordWhateverTheHandle) {
    const struct {
        bool closeFirst;
        bool passInvalid;
        DWORD error;
        const char* why;
    } rows[] = {
        {false, true, ERROR_SUCCESS, "INVALID_HANDLE_VALUE in place of the pipe"},
        {true, false, ERROR_BROKEN_PIPE, "the handle closed by another thread meanwhile"},
        {true, true, ERROR_BROKEN_PIPE, "closed, and INVALID_HANDLE_VALUE passed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Pair pair(false, "anyhandle");
        Record record;
        char buffer[16];
        DWORD count = 0;
        ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        const HANDLE server = pair.server;
        std::thread other([&] {
            ASSERT_TRUE(WaitUntilBlocked(1));
            if (row.closeFirst) {
                EXPECT_TRUE(CloseHandle(server));
            } else {
                EXPECT_EQ(WriteText(pair.client, "ok").error, 0u);
            }
        });
        const BOOL ok = GetOverlappedResult(row.passInvalid ? INVALID_HANDLE_VALUE : server,
                                            &record, &count, TRUE);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), row.error);
        EXPECT_TRUE(HasOverlappedIoCompleted(&record.overlapped));
        if (ok) {
            EXPECT_EQ(std::string(buffer, count), "ok");
        }
        other.join();
        if (row.closeFirst) pair.server = INVALID_HANDLE_VALUE;
    }
}

// CancelIoEx ends pending operations without closing the pipe: the waiter wakes with
// ERROR_OPERATION_ABORTED and the pipe goes on carrying data.
TEST(PipeCancelTest, CancelEndsPendingOperationsAndThePipeGoesOn) {
    Pair pair(true, "cancel");
    Record record;
    char buffer[16];
    DWORD count = 0;
    EXPECT_FALSE(CancelIoEx(pair.server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing pending";
    EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_FALSE(ReadFile(pair.server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    Record stranger;
    EXPECT_FALSE(CancelIoEx(pair.server, &stranger));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "a record of no operation";
    std::thread canceller([&] {
        ASSERT_TRUE(WaitUntilBlocked(1));
        EXPECT_TRUE(CancelIoEx(pair.server, &record));
    });
    EXPECT_FALSE(GetOverlappedResult(pair.server, &record, &count, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    canceller.join();
    EXPECT_EQ(WaitForSingleObject(record.Event(), 0), WAIT_OBJECT_0);
    ASSERT_EQ(WriteText(pair.client, "after").error, 0u);
    const Outcome got = Read(pair.server, buffer, sizeof buffer);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(std::string(buffer, got.count), "after");
}

// A message write cancelled after part of it left is not cut: it ends with
// ERROR_OPERATION_ABORTED and the part that had gone, the rest follows from a copy while this end
// waits or writes on, and the peer reads the whole message and then the next one. A message write
// that has not begun to go out is cancelled and sends nothing.
TEST(PipeCancelTest, ACancelledMessageWriteLeavesThePipeUsable) {
    Pair pair(true, "cancelwrite");
    // One message fills the socket, so that the next write cannot begin.
    std::vector<char> first(8u << 20, 'w');
    std::vector<char> second(4u << 20, 'v');
    Record firstRecord;
    Record secondRecord;
    DWORD count = 0;
    ASSERT_FALSE(WriteFile(pair.client, first.data(), static_cast<DWORD>(first.size()), &count,
                           &firstRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(pair.client, &firstRecord));
    EXPECT_FALSE(GetOverlappedResult(pair.client, &firstRecord, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, first.size());
    ASSERT_FALSE(WriteFile(pair.client, second.data(), static_cast<DWORD>(second.size()), &count,
                           &secondRecord));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIoEx(pair.client, &secondRecord));
    EXPECT_FALSE(GetOverlappedResult(pair.client, &secondRecord, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    // The rest of the first message goes out while the writer waits for a reply.
    std::thread reader([&] {
        std::vector<char> buffer(first.size() + 1);
        const Outcome got = Read(pair.server, buffer.data(), static_cast<DWORD>(buffer.size()));
        EXPECT_EQ(got.error, 0u);
        EXPECT_EQ(got.count, first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
        EXPECT_EQ(WriteText(pair.server, "reply").error, 0u);
    });
    char reply[16];
    const Outcome got = Read(pair.client, reply, sizeof reply);
    reader.join();
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(std::string(reply, got.count), "reply");
    ASSERT_EQ(WriteText(pair.client, "next").error, 0u);
    const Outcome next = Read(pair.server, reply, sizeof reply);
    EXPECT_EQ(next.error, 0u);
    EXPECT_EQ(std::string(reply, next.count), "next");
}

// A read that this end starts after its own write, when its last read had to wait, goes to its
// wait without a receive first, since a reply is seldom there yet. When the bytes are there
// after all, every way of waiting for or collecting the read takes them.
TEST(PipeWaitTest, AReadAfterOwnWriteGetsBytesThatAreThereAlready) {
    const struct {
        bool message;
        int collect;
        const char* why;
    } rows[] = {
        {false, 0, "byte pipe, wait that cannot block"},
        {true, 0, "message pipe, wait that cannot block"},
        {false, 1, "byte pipe, unbounded wait"},
        {true, 2, "message pipe, GetOverlappedResult without waiting"},
        {false, 3, "byte pipe, GetOverlappedResult waiting"},
        {true, 4, "message pipe, synchronous read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Pair pair(row.message, "ownwrite");
        char buffer[16];
        // A read that has to wait, then a request and its reply before the next read starts.
        std::thread replier([&] {
            ASSERT_TRUE(WaitUntilBlocked(1));
            EXPECT_EQ(WriteText(pair.client, "first").error, 0u);
        });
        Outcome got = Read(pair.server, buffer, sizeof buffer);
        replier.join();
        ASSERT_EQ(std::string(buffer, got.count), "first");
        ASSERT_EQ(WriteText(pair.server, "request").error, 0u);
        got = Read(pair.client, buffer, sizeof buffer);
        ASSERT_EQ(std::string(buffer, got.count), "request");
        ASSERT_EQ(WriteText(pair.client, "reply").error, 0u);
        DWORD count = 0;
        if (row.collect == 4) {
            EXPECT_TRUE(ReadFile(pair.server, buffer, sizeof buffer, &count, nullptr));
        } else {
            Record record;
            const BOOL started = ReadFile(pair.server, buffer, sizeof buffer, &count, &record);
            if (!started) {
                ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
                if (row.collect == 0) {
                    EXPECT_EQ(WaitForSingleObject(record.Event(), 0), WAIT_OBJECT_0);
                } else if (row.collect == 1) {
                    EXPECT_EQ(WaitForSingleObject(record.Event(), INFINITE), WAIT_OBJECT_0);
                }
                EXPECT_TRUE(GetOverlappedResult(pair.server, &record, &count, row.collect == 3))
                    << GetLastError();
            }
        }
        EXPECT_EQ(std::string(buffer, count), "reply");
    }
}

namespace {

// A pattern in which every offset of a message differs from its neighbours, so that a part
// read twice, skipped or out of place shows.
std::vector<char> Pattern(size_t size) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// A pending read on `pipe` with a record whose event is `event`.
struct PendingRead {
    OVERLAPPED overlapped{};
    char buffer[16];
    PendingRead(HANDLE pipe, HANDLE event) {
        overlapped.hEvent = event;
        DWORD count = 0;
        EXPECT_FALSE(ReadFile(pipe, buffer, sizeof buffer, &count, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
};

}  // namespace

// A wait takes part in every operation attached to what it waits for, also one attached after
// it began: a read of another pipe on the same event, a write on the pipe handle waited for,
// and on the poll path of a wait for several objects.
TEST(PipeWaitTest, AWaitTakesInOperationsAttachedAfterItBegan) {
    enum class Late { kReadOnTheEvent, kWriteOnTheHandle, kReadOnTheSecondEvent };
    const struct {
        Late late;
        const char* why;
    } rows[] = {
        {Late::kReadOnTheEvent, "a read of another pipe with the waited event"},
        {Late::kWriteOnTheHandle, "a write without an event on the pipe handle waited for"},
        {Late::kReadOnTheSecondEvent, "a read of another pipe on the second of two events"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Pair first(false, "latefirst");
        Pair second(false, "latesecond");
        Record shared;
        Record other;
        const bool onHandle = row.late == Late::kWriteOnTheHandle;
        PendingRead early(first.server, onHandle ? nullptr : shared.Event());
        auto waiter = std::async(std::launch::async, [&] {
            if (row.late == Late::kReadOnTheSecondEvent) {
                const HANDLE both[] = {shared.Event(), other.Event()};
                return WaitForMultipleObjects(2, both, FALSE, INFINITE);
            }
            return WaitForSingleObject(onHandle ? first.server : shared.Event(), INFINITE);
        });
        ASSERT_TRUE(WaitUntilBlocked(1));
        DWORD expected = WAIT_OBJECT_0;
        std::unique_ptr<PendingRead> late;
        // Far more than the socket holds: only a wait that carries the write on delivers it.
        const std::vector<char> bulk = Pattern(1u << 20);
        std::vector<char> received;
        std::thread peer;
        if (onHandle) {
            OVERLAPPED write{};
            DWORD count = 0;
            ASSERT_FALSE(WriteFile(first.server, bulk.data(), static_cast<DWORD>(bulk.size()),
                                   &count, &write));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            // The peer reads it all and then answers the early read.
            peer = std::thread([&] {
                std::vector<char> part(bulk.size());
                while (received.size() < bulk.size()) {
                    const Outcome got =
                        Read(first.client, part.data(), static_cast<DWORD>(part.size()));
                    if (got.error != 0) break;
                    received.insert(received.end(), part.begin(), part.begin() + got.count);
                }
                EXPECT_EQ(WriteText(first.client, "done").error, 0u);
            });
            const bool ended =
                waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (!ended) first.CloseServer();  // so that the test fails instead of hanging
            peer.join();
            ASSERT_TRUE(ended);
            EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
            EXPECT_TRUE(received == bulk) << received.size() << " of " << bulk.size();
            EXPECT_TRUE(GetOverlappedResult(first.server, &write, &count, TRUE));
            EXPECT_EQ(count, bulk.size());
            // The wait may have ended for either completion; the early read gets the answer.
            EXPECT_TRUE(GetOverlappedResult(first.server, &early.overlapped, &count, TRUE));
            EXPECT_EQ(std::string(early.buffer, count), "done");
            continue;
        }
        if (row.late == Late::kReadOnTheSecondEvent) {
            late = std::make_unique<PendingRead>(second.server, other.Event());
            expected = WAIT_OBJECT_0 + 1;
        } else {
            late = std::make_unique<PendingRead>(second.server, shared.Event());
        }
        ASSERT_EQ(WriteText(second.client, "late").error, 0u);
        const bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) second.CloseServer();
        ASSERT_TRUE(ended);
        EXPECT_EQ(waiter.get(), expected);
        DWORD count = 0;
        EXPECT_TRUE(GetOverlappedResult(second.server, &late->overlapped, &count, FALSE))
            << GetLastError();
        EXPECT_EQ(std::string(late->buffer, count), "late");
        EXPECT_FALSE(HasOverlappedIoCompleted(&early.overlapped));
        EXPECT_TRUE(CancelIoEx(first.server, &early.overlapped));
        EXPECT_FALSE(GetOverlappedResult(first.server, &early.overlapped, &count, TRUE));
    }
}

// A message read that is cancelled, or fails, consumes nothing of a message it did not deliver
// whole: the next read gets the whole message, however it is read and however often a read of
// it was given up before.
TEST(PipeCancelTest, ACancelledMessageReadConsumesNothing) {
    const struct {
        int cancels;
        DWORD laterBuffer;
        const char* why;
    } rows[] = {
        {1, 2u << 20, "cancelled once, then read into a buffer that holds it"},
        {2, 2u << 20, "cancelled twice, each after taking more"},
        {1, 100000, "cancelled once, then read in parts"},
    };
    const std::vector<char> message = Pattern(1u << 20);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Pair pair(true, "cancelread");
        Record write;
        DWORD count = 0;
        // Written from a thread of its own, so that this thread's waits do not carry it on.
        std::async(std::launch::async, [&] {
            EXPECT_FALSE(WriteFile(pair.client, message.data(), static_cast<DWORD>(message.size()),
                                   nullptr, &write));
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        }).wait();
        std::vector<char> buffer(2u << 20);
        for (int i = 0; i < row.cancels; ++i) {
            Record read;
            ASSERT_FALSE(ReadFile(pair.server, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  &count, &read));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            // The read takes what the socket holds, then the writer moves more on.
            EXPECT_EQ(WaitForSingleObject(read.Event(), 0), WAIT_TIMEOUT);
            EXPECT_FALSE(GetOverlappedResult(pair.client, &write, &count, FALSE));
            EXPECT_EQ(WaitForSingleObject(read.Event(), 0), WAIT_TIMEOUT);
            EXPECT_TRUE(CancelIoEx(pair.server, &read));
            EXPECT_FALSE(GetOverlappedResult(pair.server, &read, &count, TRUE));
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
            EXPECT_EQ(count, 0u);
        }
        // What the cancelled reads gave back is there to peek at, the start of the message.
        DWORD total = 0;
        DWORD left = 0;
        ASSERT_TRUE(PeekNamedPipe(pair.server, nullptr, 0, nullptr, &total, &left))
            << GetLastError();
        EXPECT_EQ(left, message.size());
        EXPECT_GT(total, 0u);
        EXPECT_LE(total, message.size());
        // The writer goes on while the rest is read.
        auto writer = std::async(std::launch::async, [&] {
            DWORD sent = 0;
            return GetOverlappedResult(pair.client, &write, &sent, TRUE) ? sent : 0;
        });
        std::vector<char> received;
        Outcome got{};
        do {
            got = Read(pair.server, buffer.data(), row.laterBuffer);
            received.insert(received.end(), buffer.begin(), buffer.begin() + got.count);
        } while (got.error == ERROR_MORE_DATA);
        EXPECT_EQ(got.error, 0u);
        EXPECT_EQ(received.size(), message.size());
        EXPECT_TRUE(received == message);
        EXPECT_EQ(writer.get(), message.size());
        // The stream goes on with the next message.
        ASSERT_EQ(WriteText(pair.client, "next").error, 0u);
        got = Read(pair.server, buffer.data(), 16);
        EXPECT_EQ(got.error, 0u);
        EXPECT_EQ(std::string(buffer.data(), got.count), "next");
    }
}

// A read whose bytes are there completes as soon as anyone looks, whatever came before it: a
// caller that cancels a pending read to take what is there gets the bytes, also when this end
// has just written and its last read had to wait, so that the read went to its wait without
// trying first.
TEST(PipeCancelTest, ACancelTakesWhatIsThere) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "message pipe" : "byte pipe");
        Pair pair(message, "takethere");
        char buffer[16];
        std::thread first([&] {
            ASSERT_TRUE(WaitUntilBlocked(1));
            EXPECT_EQ(WriteText(pair.client, "first").error, 0u);
        });
        Outcome got = Read(pair.server, buffer, sizeof buffer);
        first.join();
        ASSERT_EQ(std::string(buffer, got.count), "first");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(WriteText(pair.server, "request").error, 0u);
            got = Read(pair.client, buffer, sizeof buffer);
            ASSERT_EQ(std::string(buffer, got.count), "request");
            ASSERT_EQ(WriteText(pair.client, "thirteen byte").error, 0u);
            Record record;
            DWORD count = 0;
            BOOL ok = ReadFile(pair.server, buffer, sizeof buffer, &count, &record);
            if (!ok) {
                ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
                EXPECT_TRUE(CancelIoEx(pair.server, &record));
                ok = GetOverlappedResult(pair.server, &record, &count, TRUE);
            }
            EXPECT_TRUE(ok) << GetLastError();
            EXPECT_EQ(std::string(buffer, count), "thirteen byte");
        }
    }
}

// A pending write goes on while its thread waits for something else: "write, wait for the
// reply, then collect the write" works with a message larger than the socket holds, the peer
// answering only once it has it all, and so does a wait for an event that has nothing to do
// with the pipe.
TEST(PipeWaitTest, APendingWriteGoesOnWhileItsThreadWaitsForTheReply) {
    enum class Wait { kReadEvent, kReadRecord, kOtherEvent };
    const struct {
        Wait wait;
        const char* why;
    } waits[] = {
        {Wait::kReadEvent, "the reply's event is waited for"},
        {Wait::kReadRecord, "GetOverlappedResult waits for the reply"},
        {Wait::kOtherEvent, "an event of no pipe is waited for"},
    };
    const std::vector<char> request = Pattern(8u << 20);
    for (const bool message : {false, true}) {
        for (const auto& row : waits) {
            SCOPED_TRACE(std::string(message ? "message pipe, " : "byte pipe, ") + row.why);
            Pair pair(message, "writereply");
            Record other;
            std::thread peer([&] {
                std::vector<char> received;
                std::vector<char> part(request.size());
                while (received.size() < request.size()) {
                    const Outcome got =
                        Read(pair.server, part.data(), static_cast<DWORD>(part.size()));
                    if (got.error != 0) break;
                    received.insert(received.end(), part.begin(), part.begin() + got.count);
                }
                EXPECT_TRUE(received == request);
                EXPECT_EQ(WriteText(pair.server, "reply").error, 0u);
                EXPECT_TRUE(SetEvent(other.Event()));
            });
            // The writing thread is the waiting one.
            char reply[16];
            auto client = std::async(std::launch::async, [&] {
                Record write;
                Record read;
                DWORD count = 0;
                if (WriteFile(pair.client, request.data(), static_cast<DWORD>(request.size()),
                              &count, &write) ||
                    GetLastError() != ERROR_IO_PENDING) {
                    return std::string("the write did not wait");
                }
                if (ReadFile(pair.client, reply, sizeof reply, &count, &read) ||
                    GetLastError() != ERROR_IO_PENDING) {
                    return std::string("the read did not wait");
                }
                const HANDLE event = row.wait == Wait::kOtherEvent ? other.Event() : read.Event();
                if (row.wait != Wait::kReadRecord &&
                    WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
                    return "the wait failed with " + std::to_string(GetLastError());
                }
                if (!GetOverlappedResult(pair.client, &read, &count, TRUE)) {
                    return "the read failed with " + std::to_string(GetLastError());
                }
                if (std::string(reply, count) != "reply") return std::string("another reply");
                if (!GetOverlappedResult(pair.client, &write, &count, FALSE)) {
                    return "the write failed with " + std::to_string(GetLastError());
                }
                return count == request.size() ? std::string() : std::string("a short write");
            });
            const bool ended =
                client.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            // The closes end the waits, so that the test fails instead of hanging.
            if (!ended) {
                pair.CloseServer();
                pair.CloseClient();
            }
            peer.join();
            ASSERT_TRUE(ended);
            EXPECT_EQ(client.get(), "");
        }
    }
}
