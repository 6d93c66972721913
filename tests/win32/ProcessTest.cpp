// Pipes across processes: the other side runs in the helper program (or in python3), started
// with posix_spawn so that no threaded process forks without exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"

extern char** environ;

namespace {

using namespace pipetest;

constexpr int kBoundMs = 20000;
// An unused account for the tests that need another user.
constexpr const char* kOtherUid = "65534";

// A started child process with optional pipes to its standard input and from its output.
class Child {
public:
    struct Options {
        bool pipeIn = true;
        bool pipeOut = true;
        const char* inFile = nullptr;
        const char* outFile = nullptr;
        bool pipeErr = false;
    };

    Child(const std::vector<std::string>& arguments, Options options) {
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.inFile != nullptr) {
            posix_spawn_file_actions_addopen(&actions, 0, options.inFile, O_RDONLY, 0);
        } else if (options.pipeIn && pipe2(in, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        if (options.outFile != nullptr) {
            posix_spawn_file_actions_addopen(&actions, 1, options.outFile, O_WRONLY, 0);
        } else if (options.pipeOut && pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        if (options.pipeErr && pipe2(err, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1], err[1]}) {
            if (fd >= 0) close(fd);
        }
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) close(fd);
        }
    }

    bool Started() const { return pid_ > 0; }
    // Reads from the child's output until `text` has appeared (bounded); false otherwise.
    bool WaitFor(const std::string& text) { return ReadUntil(out_, text, output_); }
    bool WaitForError(const std::string& text) { return ReadUntil(err_, text, errors_); }
    const std::string& Output() const { return output_; }
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    bool WriteInput(const std::string& text) {
        return in_ >= 0 &&
               write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseError() {
        if (err_ >= 0) close(err_);
        err_ = -1;
    }
    void Kill() { kill(pid_, SIGKILL); }
    // The exit code, or -1 after the bound (the child is then killed), or 1000 + signal.
    int Wait() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs * 3);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

private:
    static bool ReadUntil(int fd, const std::string& text, std::string& into) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (into.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (fd < 0 || left.count() <= 0) return false;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[256];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) return into.find(text) != std::string::npos;
            into.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string output_;
    std::string errors_;
};

std::vector<std::string> Peer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), WIN32_PEER_PATH);
    return arguments;
}

std::vector<std::string> AsOtherUser(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {WIN32_PEER_PATH, "as-user", kOtherUid});
    return arguments;
}

// Accepts the client that the test started: it may have connected before ConnectNamedPipe.
void ExpectAccepted(HANDLE server) {
    const DWORD result = Connect(server);
    EXPECT_TRUE(result == 0 || result == ERROR_PIPE_CONNECTED) << result;
}

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Python that prints the abstract address of a pipe name's instance 0, as win32/README.md
// describes it, and defines it as `address`.
std::string PythonAddress(const std::string& name) {
    return "import hashlib,socket,sys\n"
           "name=r'''" +
           name +
           "'''\n"
           "key=hashlib.sha256(name[9:].upper().encode('utf-16-le')).hexdigest()[:48]\n"
           "address='\\0win32-standin/p/'+key+'/0'\n";
}

TEST(ProcessPipeTest, EchoAcrossProcessesInBothModes) {
    for (const char* mode : {"message", "byte"}) {
        SCOPED_TRACE(mode);
        const bool message = strcmp(mode, "message") == 0;
        const std::string name = UniqueName("echo");
        Child peer(Peer({"echo-server", name, mode}), {});
        ASSERT_TRUE(peer.WaitFor("ready")) << peer.Output();
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD flags = 0;
        ASSERT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
        EXPECT_EQ(flags, message ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE);
        if (message) SetMessageReadMode(client);
        const size_t sizes[] = {0, 1, 70000, 16u << 20};
        for (size_t size : sizes) {
            if (!message && size == 0) continue;
            SCOPED_TRACE(size);
            std::vector<char> out(size), in(size + 1);
            for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + size);
            Outcome written{};
            std::thread writer(
                [&] { written = Write(client, out.data(), static_cast<DWORD>(size)); });
            size_t have = 0;
            do {
                const Outcome got =
                    Read(client, in.data() + have, static_cast<DWORD>(in.size() - have));
                ASSERT_TRUE(got.ok) << got.error;
                have += got.count;
            } while (!message && have < size);
            writer.join();
            EXPECT_EQ(written.count, size);
            ASSERT_EQ(have, size) << "one read gives one whole message";
            EXPECT_TRUE(size == 0 || memcmp(in.data(), out.data(), size) == 0);
        }
        CloseHandle(client);
        EXPECT_EQ(peer.Wait(), 0) << "the peer saw the close as the end";
    }
}

TEST(ProcessPipeTest, FirstInstanceAndBusyAcrossProcessesThenAKilledServer) {
    const std::string name = UniqueName("held");
    Child holder(Peer({"hold", name, "message", "1"}), {});
    ASSERT_TRUE(holder.WaitFor("ready"));
    EXPECT_EQ(Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "an instance exists in another process";
    EXPECT_EQ(Server(name, kByteMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "another type";
    EXPECT_EQ(Server(name, kMessageMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "the other process's limit of one";
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD flags = 0, out = 0, in = 0, max = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client, &flags, &out, &in, &max));
    EXPECT_EQ(flags, PIPE_CLIENT_END | PIPE_TYPE_MESSAGE);
    EXPECT_EQ(out, 4096u);
    EXPECT_EQ(in, 4096u);
    EXPECT_EQ(max, 1u);
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    holder.Kill();
    EXPECT_EQ(holder.Wait(), 1000 + SIGKILL);
    char buffer[8];
    const Outcome got = Read(client, buffer, sizeof buffer);
    EXPECT_EQ(got.error, ERROR_BROKEN_PIPE) << "the killed server counts as closed";
    // Nothing of the killed process is left in the way of the name.
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(server);
    CloseHandle(client);
}

TEST(ProcessPipeTest, KilledClientIsABrokenPipeAndTheNameIsFreeAtOnce) {
    const std::string name = UniqueName("killed");
    HANDLE server = Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Child peer(Peer({"write-and-wait", name}), {});
    ExpectAccepted(server);
    char buffer[8];
    Outcome got = Read(server, buffer, sizeof buffer);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(std::string(buffer, got.count), "x");
    // A read pending when the peer dies ends with a broken pipe.
    Record record;
    DWORD count = 0;
    ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    peer.Kill();
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(server, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    got = WriteText(server, "gone?");
    EXPECT_EQ(got.error, ERROR_NO_DATA);
    EXPECT_EQ(peer.Wait(), 1000 + SIGKILL);
    EXPECT_TRUE(CloseHandle(server));
    HANDLE again = Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
}

class OtherUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
    }
};

TEST_F(OtherUserTest, ClientOfAnotherUserIsRefused) {
    const std::string name = UniqueName("foreign-client");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Child stranger(AsOtherUser({WIN32_PEER_PATH, "client", name}), {});
    EXPECT_EQ(stranger.Wait(), static_cast<int>(ERROR_ACCESS_DENIED));
    CloseHandle(server);
}

TEST_F(OtherUserTest, RawConnectionOfAnotherUserIsNotAccepted) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string name = UniqueName("foreign-raw");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Record connect;
    ASSERT_FALSE(ConnectNamedPipe(server, &connect));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const std::string script = PythonAddress(name) +
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(address)\n"
                               "print('connected',flush=True)\n"
                               "s.settimeout(20)\n"
                               "try:\n"
                               "  data=s.recv(10)\n"
                               "  print('refused' if data==b'' else 'data',flush=True)\n"
                               "except Exception as e:\n"
                               "  print('refused',flush=True)\n";
    Child stranger(AsOtherUser({"python3", "-c", script}), {});
    ASSERT_TRUE(stranger.WaitFor("connected")) << stranger.Output();
    // The server's wait takes the stranger's connection and turns it away.
    EXPECT_EQ(WaitForSingleObject(connect.Event(), 300), WAIT_TIMEOUT);
    EXPECT_TRUE(stranger.WaitFor("refused")) << stranger.Output();
    EXPECT_EQ(stranger.Wait(), 0);
    // The instance is still free for a client of its own user.
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(connect.Event(), 10000), WAIT_OBJECT_0);
    DWORD ignored = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &connect, &ignored, FALSE)) << GetLastError();
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(OtherUserTest, ServerOfAnotherUserIsNeitherJoinedNorTrusted) {
    const std::string name = UniqueName("foreign-server");
    Child stranger(AsOtherUser({WIN32_PEER_PATH, "hold", name, "byte", "255"}), {});
    ASSERT_TRUE(stranger.WaitFor("ready")) << stranger.Output();
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Server(name, kByteMode), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    stranger.CloseInput();
    EXPECT_EQ(stranger.Wait(), 0);
}

TEST_F(OtherUserTest, ImpostorAnnouncingOurUserIsRefusedByItsCredentials) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string name = UniqueName("impostor");
    // Announces an instance as if root owned it, with the address scheme of the README.
    const std::string script =
        PythonAddress(name) +
        "l=socket.socket(socket.AF_UNIX); l.bind(address); l.listen(0)\n"
        "m=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "m.bind('\\0win32-standin/m/'+key+'/0/'+'00000000'+'0'+'ff'+'00001000'+'00001000')\n"
        "print('ready',flush=True)\n"
        "sys.stdin.read()\n";
    Child stranger(AsOtherUser({"python3", "-c", script}), {});
    ASSERT_TRUE(stranger.WaitFor("ready")) << stranger.Output();
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the peer's credentials are not ours";
    stranger.CloseInput();
    EXPECT_EQ(stranger.Wait(), 0);
}

TEST(ProcessPipeTest, PlainProgramReachesAByteModePipe) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string name = UniqueName("Plain");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string script = PythonAddress(name) +
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(address)\n"
                               "s.sendall(b'ping')\n"
                               "s.settimeout(20)\n"
                               "print(s.recv(16).decode(),flush=True)\n";
    Child python({"python3", "-c", script}, {});
    ExpectAccepted(server);
    char buffer[8];
    size_t have = 0;
    while (have < 4) {
        const Outcome got = Read(server, buffer + have, static_cast<DWORD>(sizeof buffer - have));
        ASSERT_TRUE(got.ok) << got.error;
        have += got.count;
    }
    EXPECT_EQ(std::string(buffer, 4), "ping") << "the plain byte stream, no framing";
    EXPECT_EQ(WriteText(server, "pong").error, 0u);
    EXPECT_TRUE(python.WaitFor("pong")) << python.Output();
    EXPECT_EQ(python.Wait(), 0);
    CloseHandle(server);
}

TEST(ProcessPipeTest, SocatReachesAByteModePipeAtItsAddress) {
    if (!HavePython() || std::system("socat -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 or socat is not installed";
    }
    const std::string name = UniqueName("Socat");
    Child keyPrinter({"python3", "-c", PythonAddress(name) + "print('key='+key+'.')"}, {});
    ASSERT_TRUE(keyPrinter.WaitFor(".")) << keyPrinter.Output();
    const std::string& printed = keyPrinter.Output();
    const std::string key = printed.substr(printed.find("key=") + 4, 48);
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Child socat({"socat", "-", "ABSTRACT-CONNECT:win32-standin/p/" + key + "/0"}, {});
    ASSERT_TRUE(socat.WriteInput("ping"));
    ExpectAccepted(server);
    char buffer[8];
    size_t have = 0;
    while (have < 4) {
        const Outcome got = Read(server, buffer + have, static_cast<DWORD>(sizeof buffer - have));
        ASSERT_TRUE(got.ok) << got.error;
        have += got.count;
    }
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(WriteText(server, "pong").error, 0u);
    EXPECT_TRUE(socat.WaitFor("pong")) << socat.Output();
    socat.CloseInput();
    CloseHandle(server);
    EXPECT_EQ(socat.Wait(), 0);
}

// One server accepting one connection after another, an echo thread per connection, against
// 64 clients in four processes that each exchange 1000 checked messages.
TEST(ProcessPipeTest, SixtyFourClientsLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kThreadsEach = 16;
    constexpr int kClients = kProcesses * kThreadsEach;
    constexpr int kMessages = 1000;
    const std::string name = UniqueName("many");
    std::vector<std::unique_ptr<Child>> clients;
    for (int p = 0; p < kProcesses; ++p) {
        clients.push_back(std::make_unique<Child>(
            Peer({"clients", name, std::to_string(kThreadsEach), std::to_string(kMessages)}),
            Child::Options{false, false}));
    }
    std::atomic<int> echoed{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> echoes;
    for (int accepted = 0; accepted < kClients; ++accepted) {
        HANDLE instance = Server(name, kMessageMode,
                                 kOpenMode | (accepted == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0));
        ASSERT_NE(instance, INVALID_HANDLE_VALUE) << GetLastError();
        const DWORD result = Connect(instance);
        ASSERT_TRUE(result == 0 || result == ERROR_PIPE_CONNECTED) << result;
        echoes.emplace_back([instance, &echoed, &failures] {
            std::vector<char> buffer(1024);
            int count = 0;
            for (;;) {
                const Outcome got =
                    Read(instance, buffer.data(), static_cast<DWORD>(buffer.size()));
                if (!got.ok) {
                    if (got.error != ERROR_BROKEN_PIPE) failures.fetch_add(1);
                    break;
                }
                if (Write(instance, buffer.data(), got.count).count != got.count) {
                    failures.fetch_add(1);
                    break;
                }
                ++count;
            }
            if (count != kMessages) failures.fetch_add(1);
            echoed.fetch_add(count);
            CloseHandle(instance);
        });
    }
    for (auto& child : clients)
        EXPECT_EQ(child->Wait(), 0) << "a client saw a lost or changed echo";
    for (std::thread& echo : echoes) echo.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(echoed.load(), kClients * kMessages);
}

TEST(ProcessStdHandleTest, TransfersAndFilePointerOnRedirectedDescriptors) {
    char inPath[] = "/tmp/standin-in-XXXXXX";
    char outPath[] = "/tmp/standin-out-XXXXXX";
    const int inFd = mkstemp(inPath);
    const int outFd = mkstemp(outPath);
    ASSERT_GE(inFd, 0);
    ASSERT_GE(outFd, 0);
    ASSERT_EQ(write(inFd, "input", 5), 5);
    ASSERT_EQ(write(outFd, "existing", 8), 8);
    close(inFd);
    close(outFd);
    Child::Options options;
    options.inFile = inPath;
    options.outFile = outPath;
    options.pipeErr = true;
    Child child(Peer({"stdio"}), options);
    EXPECT_TRUE(child.WaitForError("err"));
    EXPECT_EQ(child.Wait(), 0);
    char buffer[64] = {};
    const int check = open(outPath, O_RDONLY);
    ASSERT_GE(check, 0);
    const ssize_t got = read(check, buffer, sizeof buffer - 1);
    close(check);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "existinginput")
        << "written at the end that SetFilePointer moved to";
    unlink(inPath);
    unlink(outPath);

    Child closed(Peer({"no-stdin"}), Child::Options{false, false});
    EXPECT_EQ(closed.Wait(), 0) << "no descriptor 0: GetStdHandle gives null";

    Child::Options broken;
    broken.pipeOut = false;
    broken.pipeErr = true;
    Child writer(Peer({"broken-stderr"}), broken);
    writer.CloseError();
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 0) << "a write to a pipe without reader fails, without SIGPIPE";
}

}  // namespace
