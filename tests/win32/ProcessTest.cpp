// Pipes across processes: the other side runs in the helper program (or in python3), started
// with posix_spawn so that no threaded process forks without exec.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "PipeNames.h"
#include "PipeTestSupport.h"
#include "StandinAccounts.h"

// Checks named pipes between this process and real child processes, so that closing, killing,
// locking and the separation of users are met as separate processes meet them. A Child starts the
// helper program, python3, socat or strace, and a test mostly waits for a word in its output
// before it touches the pipe, since that word tells that the other side has got far enough. The
// test then ends the child by closing its input or by a kill, and takes its exit code as the
// child's verdict. Small python scripts work out a pipe's socket address on their own, to check
// that programs without the library can reach it. Tests that need root, python3, socat or strace
// skip themselves where these are absent.
extern char** environ;

namespace {

using namespace pipetest;

// Milliseconds that one wait for a word in a child's output may take; the wait for its exit gets
// three times as much, 60 seconds.
constexpr int kBoundMs = 20000;
// An unused account for the tests that need another user.
constexpr const char* kOtherUid = "65534";

// A started child process with optional pipes to its standard input and from its output.
class Child {
public:
    // For input and output a file goes before a pipe. With neither, the child inherits the test's
    // own descriptor, as with Options{false, false}.
    struct Options {
        bool pipeIn = true;
        bool pipeOut = true;
        // Opened in the child, read-only and without O_CREAT, so the file must exist already.
        const char* inFile = nullptr;
        // Opened without O_CREAT, O_TRUNC or O_APPEND: the file must exist, keeps its content, and
        // the child starts writing at offset 0.
        const char* outFile = nullptr;
        bool pipeErr = false;
    };

    // A failed start is not reported here: pid_ stays -1, Started() is false and the waits for
    // output soon fail, because no writer holds the pipe.
    Child(const std::vector<std::string>& arguments, Options options) {
        // -1 marks an end that was never made; the closing loops and the members taken from these
        // arrays rely on it.
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.inFile != nullptr) {
            posix_spawn_file_actions_addopen(&actions, 0, options.inFile, O_RDONLY, 0);
        } else if (options.pipeIn && pipe2(in, O_CLOEXEC) == 0) {
            // The copy at descriptor 0 survives exec, while the pipe's own descriptors carry
            // O_CLOEXEC and vanish. Otherwise the child would hold the write end of its own input
            // and never see it end, and other children started meanwhile would keep it open too.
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
        // The pointers lead into the strings of `arguments`, which outlive the spawn call. The
        // cast only satisfies the signature of posix_spawnp.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // The p variant searches PATH, so "python3" or "socat" need no directory. It returns an
        // error number instead of setting errno.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends are closed on our side. If we kept out[1] or err[1], a read would never
        // report the end of the output after the child exits.
        for (int fd : {in[0], out[1], err[1]}) {
            if (fd >= 0) close(fd);
        }
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // A failed ASSERT leaves the test early, so a child may still run here. It is killed and then
    // reaped, which leaves neither a stray process nor a zombie. Helpers that loop forever are
    // ended this way too.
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
    pid_t Pid() const { return pid_; }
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
    // Searches the whole gathered text after each read, so a word split over two reads is found:
    // "rea" and then "dy" make "ready". Text from earlier calls stays in `into`, so a word that
    // has already come is found at once, without reading.
    static bool ReadUntil(int fd, const std::string& text, std::string& into) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (into.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Checked before poll, which takes a negative timeout as "wait forever" and ignores a
            // negative descriptor, sleeping out the whole time.
            if (fd < 0 || left.count() <= 0) return false;
            pollfd entry{fd, POLLIN, 0};
            // poll carries the time limit, as read alone would block past it. It also wakes when
            // the writer closes, and read then returns 0.
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[256];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            // The output has ended or failed and nothing more can come, so there is no point in
            // waiting for the bound.
            if (got <= 0) return into.find(text) != std::string::npos;
            into.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    // -1 until a child has started; kept after its end, so Started() stays true.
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

// What follows the uid is a complete command line, so the caller names the program too:
// {"python3", "-c", script} becomes helper, as-user, 65534, python3, -c, script. To run the helper
// itself as the other user, its path appears twice.
std::vector<std::string> AsOtherUser(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {WIN32_PEER_PATH, "as-user", kOtherUid});
    return arguments;
}

// Accepts the client that the test started: it may have connected before ConnectNamedPipe.
void ExpectAccepted(HANDLE server) {
    // 0 means that the client came during the call, ERROR_PIPE_CONNECTED that it was there before.
    // Either way the instance is connected.
    const DWORD result = Connect(server);
    EXPECT_TRUE(result == 0 || result == ERROR_PIPE_CONNECTED) << result;
}

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// The directory of our pipes, as win32/README.md describes it: in the home directory that the
// password database gives us (this test's is our own), made by the first instance.
std::string OurDirectory() {
    const passwd* entry = getpwuid(geteuid());
    const std::string home = entry != nullptr ? std::string(entry->pw_dir) + "/.win32-standin" : "";
    struct stat info;
    if (!home.empty() && lstat(home.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return home;
    return "/tmp/win32-standin-" + std::to_string(geteuid());
}

// The key of a pipe name.
std::string KeyOf(const std::string& name) {
    char key[standin::kNameKeyLength + 1];
    const std::u16string units = Wide(name);
    if (standin::PipeNameKey(reinterpret_cast<LPCWSTR>(units.c_str()), key) !=
        standin::PipeNameKind::kLocal) {
        return "";
    }
    return key;
}

// The prefix of the entries of a served name's instances: its lock file's inode number.
std::string GenerationOf(const std::string& name) {
    struct stat info;
    if (stat((OurDirectory() + "/" + KeyOf(name) + "/lock").c_str(), &info) != 0) return "?";
    char prefix[24];
    snprintf(prefix, sizeof prefix, "%016llx.", static_cast<unsigned long long>(info.st_ino));
    return prefix;
}

// Python that finds a pipe name's directory and the listening sockets of its instances as
// win32/README.md describes them, and defines `n` (the name's directory), `g` (the prefix of
// its instances' entries), `found` (their sockets) and `reach()`, which tries each socket in
// turn as a client does and returns the first that takes the connection. Another user's script
// is given our directory and prefix.
std::string PythonAddress(const std::string& name, const std::string& directory = "",
                          const std::string& generation = "") {
    std::string script =
        "import glob,hashlib,os,pwd,socket,sys\n"
        "name=r'''" +
        name +
        "'''\n"
        "key=hashlib.sha256(name[9:].upper().encode('utf-16-le')).hexdigest()[:48]\n"
        "h=pwd.getpwuid(os.geteuid()).pw_dir+'/.win32-standin'\n"
        "d=h if os.path.isdir(h) else '/tmp/win32-standin-%d'%os.geteuid()\n";
    if (!directory.empty()) script += "d='" + directory + "'\n";
    script +=
        "n=d+'/'+key\n"
        "try: g='%016x.'%os.stat(n+'/lock').st_ino\n"
        "except OSError: g='?'\n";
    if (!generation.empty()) script += "g='" + generation + "'\n";
    return script +
           "found=glob.glob(n+'/'+g+'[0-9]*')\n"
           "def reach():\n"
           "  for p in found:\n"
           "    s=socket.socket(socket.AF_UNIX); s.setblocking(False)\n"
           "    try:\n"
           "      s.connect(p); s.setblocking(True); return s\n"
           "    except OSError: s.close()\n"
           "  raise OSError('no instance took the connection')\n";
}

// Reads from a server end until `size` bytes came or the peer closed.
std::string ReadAll(HANDLE server, size_t size) {
    // A result shorter than `size` tells the caller that the peer closed or a read failed. It can
    // also be longer, as each read takes up to 64 bytes whatever is still wanted.
    std::string got;
    char buffer[64];
    while (got.size() < size) {
        const Outcome read = Read(server, buffer, sizeof buffer);
        if (!read.ok) break;
        got.append(buffer, read.count);
    }
    return got;
}

// The helper serves and this process is the client. Each size goes out and comes back before the
// next, on one connection per mode.
TEST(ProcessPipeTest, EchoAcrossProcessesInBothModes) {
    for (const char* mode : {"message", "byte"}) {
        SCOPED_TRACE(mode);
        const bool message = strcmp(mode, "message") == 0;
        const std::string name = UniqueName("echo");
        Child peer(Peer({"echo-server", name, mode}), {});
        // The instance exists once "ready" is out; an open before that could find no pipe.
        ASSERT_TRUE(peer.WaitFor("ready")) << peer.Output();
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD flags = 0;
        ASSERT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
        // The client end and the byte type are both 0 in these flags, so only the message type
        // shows as a set bit.
        EXPECT_EQ(flags, message ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE);
        // A client handle starts in byte-read mode even on a message pipe, where a read need not
        // stop at the end of a message.
        if (message) SetMessageReadMode(client);
        const size_t sizes[] = {0, 1, 70000, 16u << 20};
        for (size_t size : sizes) {
            // Zero bytes leave no trace in a byte stream: nothing would be echoed and the read
            // would wait without end. As a message, zero bytes are still one message.
            if (!message && size == 0) continue;
            SCOPED_TRACE(size);
            // The input has one byte to spare, so an echo that is too long shows as size + 1
            // instead of being cut to fit. It also gives the empty message a buffer that is not
            // empty.
            std::vector<char> out(size), in(size + 1);
            // The pattern depends on position and size, so bytes that are shifted or left from
            // another round differ: the first byte is 1 for size 1 and 112 for size 70000 (70000
            // mod 256).
            for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + size);
            Outcome written{};
            // The write runs in its own thread because a large one may finish only while the other
            // side drains it, and that side may be held up sending its echo until we read. One
            // thread doing both in turn could block for good.
            std::thread writer(
                [&] { written = Write(client, out.data(), static_cast<DWORD>(size)); });
            size_t have = 0;
            // A message must come whole in a single read, so that mode runs the body once. Bytes
            // may come in pieces and are gathered until `size` is reached.
            do {
                const Outcome got =
                    Read(client, in.data() + have, static_cast<DWORD>(in.size() - have));
                ASSERT_TRUE(got.ok) << got.error;
                have += got.count;
            } while (!message && have < size);
            // Joined before `written` is looked at, since the thread sets it without a lock.
            writer.join();
            EXPECT_EQ(written.count, size);
            ASSERT_EQ(have, size) << "one read gives one whole message";
            // An empty vector may give a null pointer, which memcmp must not get even for length
            // 0.
            EXPECT_TRUE(size == 0 || memcmp(in.data(), out.data(), size) == 0);
        }
        CloseHandle(client);
        EXPECT_EQ(peer.Wait(), 0) << "the peer saw the close as the end";
    }
}

// A client takes a shared ring with a server in another process only when both have it on; a
// server that has it off (as one built before rings) never sees an offer among its bytes. What
// an end took, and why not a ring, is readable.
TEST(ProcessPipeTest, BothProcessesMustHaveTheRingOnForAClientToTakeIt) {
    const char* own = getenv("WIN32_STANDIN_SHARED_MEMORY");
    const bool ownOn = own != nullptr && strcmp(own, "1") == 0;
    for (const bool peerOn : {false, true}) {
        SCOPED_TRACE(peerOn ? "the server has rings on" : "the server has rings off");
        const std::string name = UniqueName("ringpeer");
        std::vector<std::string> command = {
            "env", peerOn ? "WIN32_STANDIN_SHARED_MEMORY=1" : "WIN32_STANDIN_SHARED_MEMORY=0"};
        for (const std::string& argument : Peer({"echo-server", name, "message"})) {
            command.push_back(argument);
        }
        Child peer(command, {});
        ASSERT_TRUE(peer.WaitFor("ready")) << peer.Output();
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        SetMessageReadMode(client);
        ASSERT_EQ(WriteText(client, "ping").error, 0u);
        char buffer[16];
        const Outcome got = Read(client, buffer, sizeof buffer);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(std::string(buffer, got.count), "ping") << "echoed whole, whatever the path";
        const char* expected = !ownOn   ? "socket: shared memory is off in this process"
                               : peerOn ? "ring"
                                        : "socket: the server takes no ring";
        EXPECT_STREQ(StandinSharedMemoryPath(client), expected);
        CloseHandle(client);
        EXPECT_EQ(peer.Wait(), 0) << "the peer saw the close as the end";
    }
}

// A name's switch: an instance keeps what it was when the instance was made, a client what it
// was when it opened, and the bytes go through a ring only when both had it on. Each end says
// why not. In one process, so that both ends share the switch.
TEST(ProcessPipeTest, ANameSwitchedOffKeepsTheSocketForTheEndsMadeWhileOff) {
    const char* own = getenv("WIN32_STANDIN_SHARED_MEMORY");
    const bool ownOn = own != nullptr && strcmp(own, "1") == 0;
    struct Case {
        const char* what;
        bool serverOn;
        bool clientOn;
        const char* server;
        const char* client;
    };
    const Case cases[] = {
        {"on for both", true, true, "ring", "ring"},
        {"off for the instance", false, true, "socket: shared memory is off for this pipe",
         "socket: the server takes no ring"},
        {"off for the client", true, false, "socket: the client made no offer",
         "socket: shared memory is off for this pipe"},
        {"off for both", false, false, "socket: shared memory is off for this pipe",
         "socket: shared memory is off for this pipe"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string name = UniqueName("switched");
        const std::u16string wide = Wide(name);
        ASSERT_TRUE(StandinSetSharedMemoryForName(wide.c_str(), row.serverOn)) << GetLastError();
        HANDLE server = Server(name, kMessageMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(StandinSetSharedMemoryForName(wide.c_str(), row.clientOn)) << GetLastError();
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        ExpectAccepted(server);
        SetMessageReadMode(client);
        SetMessageReadMode(server);
        for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
            ASSERT_EQ(WriteText(from, "ping").error, 0u);
            char buffer[16];
            const Outcome got = Read(to, buffer, sizeof buffer);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(std::string(buffer, got.count), "ping");
        }
        const char* offInProcess = "socket: shared memory is off in this process";
        EXPECT_STREQ(StandinSharedMemoryPath(server), ownOn ? row.server : offInProcess);
        EXPECT_STREQ(StandinSharedMemoryPath(client), ownOn ? row.client : offInProcess);
        CloseHandle(client);
        CloseHandle(server);
    }
    EXPECT_FALSE(StandinSetSharedMemoryForName(u"\\\\elsewhere\\pipe\\x", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << "no name of a local pipe";
}

// A write finds its peer gone without a system call while writes follow each other: a peer
// that closed its end says so in the ring, so the first write after the close fails; a killed
// one is seen by the look at the socket that a write takes once a millisecond, long before the
// ring is full. Over the socket the first write after either fails.
TEST(ProcessPipeTest, AWriteFindsItsPeerGoneBeforeTheRingFills) {
    const struct {
        const char* what;
        std::vector<std::string> peer;
        bool killed;
    } cases[] = {
        {"closed", {"client", "", "hello"}, false},
        {"killed", {"write-and-wait", ""}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string name = UniqueName("gone");
        HANDLE server = Server(name, kByteMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        std::vector<std::string> arguments = row.peer;
        arguments[1] = name;
        Child peer(Peer(arguments), {});
        ExpectAccepted(server);
        const std::string first = row.killed ? "x" : "hello";
        std::string got(first.size(), '\0');
        ASSERT_EQ(Read(server, got.data(), static_cast<DWORD>(got.size())).count, first.size());
        ASSERT_EQ(WriteText(server, got).error, 0u);
        if (row.killed) {
            peer.Kill();
            EXPECT_EQ(peer.Wait(), 1000 + SIGKILL);
        } else {
            EXPECT_EQ(peer.Wait(), 0) << "the peer read the echo and closed";
        }
        const bool ringed = std::string(StandinSharedMemoryPath(server)) == "ring";
        size_t accepted = 0;
        Outcome write;
        while ((write = Write(server, "y", 1)).ok && accepted < (4u << 20)) {
            ++accepted;
        }
        EXPECT_EQ(write.error, ERROR_NO_DATA);
        if (ringed && row.killed) {
            EXPECT_LT(accepted, RingCapacityOfThisSystem()) << "seen before the ring filled";
        } else {
            EXPECT_EQ(accepted, 0u) << "the first write fails";
        }
        EXPECT_EQ(Write(server, "y", 1).error, ERROR_NO_DATA) << "and every one after it";
        CloseHandle(server);
    }
}

TEST(ProcessPipeTest, FirstInstanceAndBusyAcrossProcessesThenAKilledServer) {
    const std::string name = UniqueName("held");
    // The last argument is the limit of instances, seen again as max below. It is set by the other
    // process, yet it has to bind the servers made here.
    Child holder(Peer({"hold", name, "message", "1"}), {});
    ASSERT_TRUE(holder.WaitFor("ready"));
    EXPECT_EQ(Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "an instance exists in another process";
    // The limit of one is reached as well, so getting access denied and not busy shows that the
    // type is judged before the limit.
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
    // The name exists but its only instance is taken, which must be told apart from a name that is
    // not served.
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    holder.Kill();
    // Waiting here makes sure the process is gone and its descriptors are closed before the read
    // looks for the broken pipe.
    EXPECT_EQ(holder.Wait(), 1000 + SIGKILL);
    char buffer[8];
    const Outcome got = Read(client, buffer, sizeof buffer);
    EXPECT_EQ(got.error, ERROR_BROKEN_PIPE) << "the killed server counts as closed";
    // Nothing of the killed process is left in the way of the name.
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    // The new server asks to be the first instance and has the other type. Either would be refused
    // if the dead holder's instance still counted, and the client handle left from it is still
    // open at this point.
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(server);
    CloseHandle(client);
}

TEST(ProcessPipeTest, KilledClientIsABrokenPipeAndTheNameIsFreeAtOnce) {
    const std::string name = UniqueName("killed");
    HANDLE server = Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Started after the instance was made, so its open finds the name.
    Child peer(Peer({"write-and-wait", name}), {});
    ExpectAccepted(server);
    char buffer[8];
    Outcome got = Read(server, buffer, sizeof buffer);
    ASSERT_TRUE(got.ok) << got.error;
    // The byte proves that the peer is connected, so the kill below hits a live connection.
    EXPECT_EQ(std::string(buffer, got.count), "x");
    // A read pending when the peer dies ends with a broken pipe.
    Record record;
    DWORD count = 0;
    // Nothing is left to read, so the call stays pending. `buffer` and `record` must stay
    // untouched until it has ended.
    ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, &count, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    peer.Kill();
    ASSERT_EQ(WaitForSingleObject(record.Event(), 10000), WAIT_OBJECT_0);
    // FALSE asks for the result without waiting, which is enough because the event is already set.
    EXPECT_FALSE(GetOverlappedResult(server, &record, &count, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // The same dead peer gives two errors: a read reports ERROR_BROKEN_PIPE, a write
    // ERROR_NO_DATA.
    got = WriteText(server, "gone?");
    EXPECT_EQ(got.error, ERROR_NO_DATA);
    // Reaped only now: the pipe broke when the kernel closed the dead process's descriptors,
    // without anyone collecting it.
    EXPECT_EQ(peer.Wait(), 1000 + SIGKILL);
    EXPECT_TRUE(CloseHandle(server));
    HANDLE again = Server(name, kMessageMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
}

// Each end names the process at the other: the client that connected, the server whose
// instance it reached, with the user either ran as; asked on both ends.
TEST(PipeIdentityTest, ServerEndNamesTheClientProcess) {
    const std::string name = UniqueName("identity-client");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    Child client(Peer({"write-and-wait", name}), {});
    ASSERT_TRUE(client.Started());
    ExpectAccepted(server);
    ULONG clientId = 0;
    ULONG serverId = 0;
    DWORD peerId = 0;
    DWORD user = 12345;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &clientId)) << GetLastError();
    EXPECT_EQ(clientId, static_cast<ULONG>(client.Pid()));
    ASSERT_TRUE(GetNamedPipeServerProcessId(server, &serverId)) << GetLastError();
    EXPECT_EQ(serverId, static_cast<ULONG>(getpid()));
    ASSERT_TRUE(StandinGetNamedPipePeer(server, &peerId, &user)) << GetLastError();
    EXPECT_EQ(peerId, static_cast<DWORD>(client.Pid()));
    EXPECT_EQ(user, static_cast<DWORD>(geteuid()));
    client.Kill();
    client.Wait();
    CloseHandle(server);
}

TEST(PipeIdentityTest, ClientEndNamesTheServerProcess) {
    const std::string name = UniqueName("identity-server");
    Child holder(Peer({"hold", name, "byte", "1"}), {});
    ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    ULONG clientId = 0;
    ULONG serverId = 0;
    DWORD peerId = 0;
    DWORD user = 12345;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client, &serverId)) << GetLastError();
    EXPECT_EQ(serverId, static_cast<ULONG>(holder.Pid()));
    ASSERT_TRUE(GetNamedPipeClientProcessId(client, &clientId)) << GetLastError();
    EXPECT_EQ(clientId, static_cast<ULONG>(getpid()));
    ASSERT_TRUE(StandinGetNamedPipePeer(client, &peerId, &user)) << GetLastError();
    EXPECT_EQ(peerId, static_cast<DWORD>(holder.Pid()));
    EXPECT_EQ(user, static_cast<DWORD>(geteuid()));
    CloseHandle(client);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
}

// A skip in SetUp also skips the body of the test, so the tests below may take root for granted.
class OtherUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
    }
};

// Another user's names are its own: its client does not find our pipe.
TEST_F(OtherUserTest, ClientOfAnotherUserDoesNotReachOurPipe) {
    const std::string name = UniqueName("foreign-client");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The outer helper changes the user and the inner one opens the name once. The exit code
    // carries the error of that open; ERROR_FILE_NOT_FOUND is 2 and fits the eight bits of an exit
    // code.
    Child stranger(AsOtherUser({WIN32_PEER_PATH, "open-count", name, "1"}), {});
    EXPECT_EQ(stranger.Wait(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    CloseHandle(server);
}

// Another user serving the same name neither blocks ours nor is reached by our clients.
TEST_F(OtherUserTest, ServerOfAnotherUserIsNeitherJoinedNorReached) {
    const std::string name = UniqueName("foreign-server");
    Child stranger(AsOtherUser({WIN32_PEER_PATH, "hold", name, "message", "1"}), {});
    ASSERT_TRUE(stranger.WaitFor("ready")) << stranger.Output();
    // Asked before we have a server of our own, so a connection could only lead to the stranger's.
    EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // First instance, byte type and a limit of one: each would clash with the stranger's message
    // pipe if both were counted under one name.
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD flags = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
    EXPECT_EQ(flags, PIPE_CLIENT_END) << "our byte pipe, not the stranger's message pipe";
    CloseHandle(client);
    CloseHandle(server);
    stranger.CloseInput();
    EXPECT_EQ(stranger.Wait(), 0);
}

// What another user may try against a byte pipe of ours that waits for its client, by the old
// abstract addresses and in our directory. The stranger holds what it made until the checks
// are done; "allowed" in its output is a move the kernel let through.
TEST_F(OtherUserTest, HostileMovesNeitherReachNorChangeOurPipes) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string helpers =
        "held=[]\n"
        "def attempt(move):\n"
        "  try:\n"
        "    move(); print('allowed',flush=True)\n"
        "  except PermissionError:\n"
        "    print('denied',flush=True)\n"
        "def old_announce(index,uid,flags):\n"
        "  m=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); held.append(m)\n"
        "  try: m.bind('\\0win32-standin/m/%s/%d/%08x%01x%02x%08x%08x'%(key,index,uid,flags,255,"
        "4096,8192))\n"
        "  except OSError: pass\n"
        "def old_connect(index):\n"
        "  s=socket.socket(socket.AF_UNIX); s.setblocking(False); held.append(s)\n"
        "  try: s.connect('\\0win32-standin/p/%s/%d'%(key,index))\n"
        "  except OSError: pass\n"
        "def bind_at(path):\n"
        "  s=socket.socket(socket.AF_UNIX); held.append(s); s.bind(path)\n"
        "def connect_to(path):\n"
        "  s=socket.socket(socket.AF_UNIX); held.append(s); s.connect(path)\n";
    const std::string ours = std::to_string(geteuid());
    const struct {
        std::string moves;
        const char* why;
    } rows[] = {
        {"", "nothing: the reference for the checks"},
        {"old_announce(1,os.getuid(),0)\n"
         "attempt(lambda: open(n+'/lock','r+b').write(b'\\0'*24))\n",
         "announce another instance of the name; overwrite its record"},
        {"old_announce(0," + ours + ",1)\nattempt(lambda: bind_at(n+'/'+g+'1'))\n",
         "announce our uid with the message type; bind where the next instance listens"},
        {"for i in range(40):\n  old_connect(0)\n  attempt(lambda: connect_to(n+'/'+g+'0'))\n",
         "connect forty times to the instance"},
        {"attempt(lambda: os.listdir(d))\nattempt(lambda: open(n+'/lock','rb'))\n"
         "attempt(lambda: open(n+'/'+g+'listen','rb'))\n"
         "attempt(lambda: open(d+'/planted','w'))\nattempt(lambda: os.rename(d,d+'-gone'))\n",
         "look into the directory, read the lock files, plant a file, move the directory"},
    };
    long reference = -1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("hostile");
        HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        Record connect;
        ASSERT_FALSE(ConnectNamedPipe(server, &connect));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        const size_t before = OpenDescriptors();
        Child stranger(
            AsOtherUser({"python3", "-c",
                         PythonAddress(name, OurDirectory(), GenerationOf(name)) + helpers +
                             row.moves + "print('ready',flush=True)\nsys.stdin.read()\n"}),
            {});
        ASSERT_TRUE(stranger.WaitFor("ready")) << stranger.Output();
        EXPECT_EQ(stranger.Output().find("allowed"), std::string::npos) << stranger.Output();
        // Our next instance is made as before.
        HANDLE next = Server(name, kByteMode);
        EXPECT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(next);
        // Our client reaches our server, learns the byte type and sends plain bytes.
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD flags = 0;
        ASSERT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
        EXPECT_EQ(flags, PIPE_CLIENT_END);
        ASSERT_EQ(WaitForSingleObject(connect.Event(), 10000), WAIT_OBJECT_0);
        DWORD ignored = 0;
        EXPECT_TRUE(GetOverlappedResult(server, &connect, &ignored, FALSE)) << GetLastError();
        EXPECT_EQ(WriteText(client, "hello").error, 0u);
        CloseHandle(client);
        EXPECT_EQ(ReadAll(server, 64), "hello");
        // The stranger cost the server no descriptor.
        const long grown = static_cast<long>(OpenDescriptors()) - static_cast<long>(before);
        if (reference < 0) reference = grown;
        EXPECT_EQ(grown, reference);
        CloseHandle(server);
        stranger.CloseInput();
        EXPECT_EQ(stranger.Wait(), 0) << stranger.Output();
    }
}

// The shared parent of the per-user directories: a directory in the place of another user's
// that is not that user's own and private is refused, never used.
TEST_F(OtherUserTest, DirectoryThatIsNotTheUsersOwnAndPrivateIsRefused) {
    // Differs from kOtherUid, so the directory removed and remade here is not the one that the
    // other tests' strangers use.
    constexpr uid_t kUid = 65533;
    const std::string path = "/tmp/win32-standin-" + std::to_string(kUid);
    const std::string target = "/tmp/standin-test-target-" + std::to_string(getpid());
    // remove_all takes away a link itself, not what it leads to, hence the separate call for the
    // target. It runs before each row because mkdir and symlink fail if the path is still there.
    auto cleanUp = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(target, ignored);
    };
    const struct {
        std::function<bool()> prepare;
        int exitCode;
        const char* why;
    } rows[] = {
        {[&] { return mkdir(path.c_str(), 0700) == 0; }, static_cast<int>(ERROR_ACCESS_DENIED),
         "made by root"},
        {[&] {
             // The mode is set by chmod because mkdir's is trimmed by the umask: 0777 under a
             // umask of 022 would become 0755.
             return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), kUid, kUid) == 0 &&
                    chmod(path.c_str(), 0777) == 0;
         },
         static_cast<int>(ERROR_ACCESS_DENIED), "the user's, but open to everyone"},
        {[&] {
             // The target is owned by the user and private, so the link is the only reason left to
             // refuse it.
             return mkdir(target.c_str(), 0700) == 0 && chown(target.c_str(), kUid, kUid) == 0 &&
                    symlink(target.c_str(), path.c_str()) == 0;
         },
         static_cast<int>(ERROR_ACCESS_DENIED), "a link to a private directory of the user's"},
        {[] { return true; }, 0, "absent: the user's process makes it"},
    };
    const std::string name = UniqueName("squat");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        cleanUp();
        ASSERT_TRUE(row.prepare());
        // Written out because AsOtherUser always uses kOtherUid.
        Child user({WIN32_PEER_PATH, "as-user", std::to_string(kUid), WIN32_PEER_PATH, "hold", name,
                    "byte", "1"},
                   {});
        // A holder that could serve runs until its input ends, while a refused one exits by itself
        // with the error as its code.
        if (row.exitCode == 0) {
            EXPECT_TRUE(user.WaitFor("ready")) << user.Output();
            user.CloseInput();
        }
        EXPECT_EQ(user.Wait(), row.exitCode);
    }
    cleanUp();
}

// The socat recipe of win32/README.md, for the key in $k: it tries each listening socket of the
// name in turn, as a client does, and passes over one whose instance has its client already.
constexpr const char* kSocatRecipe =
    "d=$(getent passwd \"$(id -u)\" | cut -d: -f6)/.win32-standin; "
    "[ -d \"$d\" ] || d=/tmp/win32-standin-$(id -u)\n"
    "g=$(printf %016x \"$(stat -c %i \"$d/$k/lock\")\")\n"
    "for s in \"$d/$k/$g\".[0-9]*; do socat - UNIX-CONNECT:\"$s\",nonblock && break; done\n";

// The recipes of win32/README.md reach a byte pipe from a plain program: the name has two
// instances, and the one made first has a client of ours that it has not accepted yet, so the
// recipe must pass over its socket to the free one.
TEST(ProcessPipeTest, PlainProgramsReachAByteModePipeBesideABusyInstance) {
    if (!HavePython() || std::system("socat -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 or socat is not installed";
    }
    const struct {
        const char* recipe;
        const char* why;
    } rows[] = {
        {"python", "the python recipe"},
        {"socat", "the socat recipe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("Plain");
        HANDLE busy = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
        ASSERT_NE(busy, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE taker = Client(name);
        ASSERT_NE(taker, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE server = Server(name, kByteMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        const bool python = strcmp(row.recipe, "python") == 0;
        const std::vector<std::string> command =
            python ? std::vector<std::string>{"python3", "-c",
                                              PythonAddress(name) +
                                                  "s=reach()\n"
                                                  "s.sendall(b'ping')\n"
                                                  "s.settimeout(20)\n"
                                                  "print(s.recv(16).decode(),flush=True)\n"}
                   : std::vector<std::string>{"sh", "-c", "k=" + KeyOf(name) + "\n" + kSocatRecipe};
        Child plain(command, {});
        if (!python) {
            ASSERT_TRUE(plain.WriteInput("ping"));
        }
        ExpectAccepted(server);
        char buffer[8];
        size_t have = 0;
        while (have < 4) {
            const Outcome got =
                Read(server, buffer + have, static_cast<DWORD>(sizeof buffer - have));
            ASSERT_TRUE(got.ok) << got.error;
            have += got.count;
        }
        EXPECT_EQ(std::string(buffer, 4), "ping") << "the plain byte stream, no framing";
        const char* own = getenv("WIN32_STANDIN_SHARED_MEMORY");
        EXPECT_STREQ(StandinSharedMemoryPath(server),
                     own != nullptr && strcmp(own, "1") == 0
                         ? "socket: the client made no offer"
                         : "socket: shared memory is off in this process");
        EXPECT_EQ(WriteText(server, "pong").error, 0u);
        EXPECT_TRUE(plain.WaitFor("pong")) << plain.Output();
        plain.CloseInput();
        CloseHandle(server);
        EXPECT_EQ(plain.Wait(), 0);
        CloseHandle(taker);
        CloseHandle(busy);
    }
}

// A python helper that holds `count` unrelated AF_UNIX sockets (bound ones, abstract and in a
// temporary directory), says "ready" and waits for its input to end.
std::string HoldSockets(int count) {
    // Odd numbers are bound to abstract names and even ones to files, 1000 of each for a count of
    // 2000. Only files need removing, so the last loop steps by two, and rmdir then finds the
    // directory empty. End the helper by closing its input: a kill would leave the directory
    // behind.
    return "import os,socket,sys,tempfile\n"
           "t=tempfile.mkdtemp()\n"
           "held=[]\n"
           "for i in range(" +
           std::to_string(count) +
           "):\n"
           "  s=socket.socket(socket.AF_UNIX); held.append(s)\n"
           "  s.bind('\\0unrelated-%d-%d'%(os.getpid(),i) if i%2 else t+'/%d'%i)\n"
           "print('ready',flush=True)\n"
           "sys.stdin.read()\n"
           "for i in range(0," +
           std::to_string(count) +
           ",2): os.unlink(t+'/%d'%i)\n"
           "os.rmdir(t)\n";
}

// A served name is found whatever other processes bind and close meanwhile, and while its
// server replaces one instance by the next (the new one is made before the old one goes, so an
// instance exists at every moment): an open may be busy, never "does not exist".
TEST(ProcessPipeTest, ServedNameIsNeverMissingWhileInstancesAndOtherSocketsComeAndGo) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string name = UniqueName("never-missing");
    // A long socket table, so that a search of it could not be read at one moment.
    Child holder({"python3", "-c", HoldSockets(2000)}, {});
    ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
    // Loops without end and never looks at its input, so the destructor of Child has to kill it.
    const std::string churn =
        "import os,socket\n"
        "print('ready',flush=True)\n"
        "while True:\n"
        "  l=[socket.socket(socket.AF_UNIX) for i in range(200)]\n"
        "  for i,s in enumerate(l): s.bind('\\0churn-%d-%d'%(os.getpid(),i))\n"
        "  for s in l: s.close()\n";
    // Held by pointer because a Child must not be copied when the vector grows: the destructor of
    // a copy would kill the process and close its descriptors.
    std::vector<std::unique_ptr<Child>> churners;
    for (int i = 0; i < 3; ++i) {
        churners.push_back(std::make_unique<Child>(std::vector<std::string>{"python3", "-c", churn},
                                                   Child::Options{}));
        ASSERT_TRUE(churners.back()->WaitFor("ready"));
    }
    HANDLE first = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    std::atomic<int> replaceFailures{0};
    std::thread replacer([&] {
        HANDLE current = first;
        while (!stop.load()) {
            // Made before the current one is closed; the other order would leave a gap in which
            // the name is truly missing.
            HANDLE next = Server(name, kByteMode);
            // `current` stays open after a failure, so the name is still served while the loop
            // tries again.
            if (next == INVALID_HANDLE_VALUE) {
                replaceFailures.fetch_add(1);
                continue;
            }
            CloseHandle(current);
            current = next;
        }
        CloseHandle(current);
    });
    int missing = 0, other = 0;
    for (int i = 0; i < 4000; ++i) {
        // The instances here are never disconnected for reuse, so one that has been opened stays
        // taken until the replacer brings the next. ERROR_PIPE_BUSY is therefore expected and not
        // counted.
        HANDLE client = Client(name);
        if (client != INVALID_HANDLE_VALUE) {
            CloseHandle(client);
        } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            ++missing;
        } else if (GetLastError() != ERROR_PIPE_BUSY) {
            ++other;
        }
    }
    // Set before the join, which would otherwise never return. The counters are checked after it,
    // when no thread changes them.
    stop = true;
    replacer.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(replaceFailures.load(), 0);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
}

// Beside a process that makes a first instance and closes it again, over and over, an open
// finds the name missing or gets a connection, never a busy instance half made or half closed.
// Each connection ends when its instance closes, before the next open, so that no instance is
// ever busy with a client of ours.
TEST(ProcessPipeTest, OpenBesideInstancesComingAndGoingIsMissingOrConnected) {
    const std::string name = UniqueName("coming-going");
    Child looper(Peer({"create-loop", name}), {});
    ASSERT_TRUE(looper.WaitFor(".")) << looper.Output();
    // How the 3000 opens divide between these two is a matter of timing, so neither is given a
    // number of its own to reach.
    int connected = 0, missing = 0;
    std::vector<DWORD> others;
    for (int i = 0; i < 3000; ++i) {
        HANDLE client = Client(name);
        if (client == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                ++missing;
            } else {
                others.push_back(GetLastError());
            }
            continue;
        }
        ++connected;
        char byte;
        // Waits until the instance at the other end closes. Without it the next open could come
        // while our own connection still occupies the instance.
        const Outcome got = Read(client, &byte, 1);
        EXPECT_EQ(got.error, ERROR_BROKEN_PIPE) << "the instance closed without a word";
        CloseHandle(client);
    }
    EXPECT_TRUE(others.empty()) << others.size() << " opens failed otherwise, the first with "
                                << (others.empty() ? 0 : others[0]);
    EXPECT_GT(connected + missing, 0);
}

// A creator that holds a name's lock and does not go on (stopped, or held in a debugger) must
// not hang the clients of the name: an open waits for it a moment at most, then reports what the
// instances say. The lock is taken on an open file description of the test's own, which
// excludes the client's shared lock as another process's would.
TEST(ProcessPipeTest, OpenDoesNotWaitForACreatorThatHoldsTheNameLock) {
    const struct {
        bool served;
        DWORD expected;
        const char* why;
    } rows[] = {
        {true, ERROR_PIPE_BUSY, "the only instance has its client"},
        {false, ERROR_FILE_NOT_FOUND, "the lock files are there and no instance lives"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("held-lock");
        HANDLE server = Server(name, kByteMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE taker = row.served ? Client(name) : INVALID_HANDLE_VALUE;
        if (row.served) {
            ASSERT_NE(taker, INVALID_HANDLE_VALUE) << GetLastError();
        } else {
            CloseHandle(server);
            server = INVALID_HANDLE_VALUE;
        }
        // The name's files as its instances make them: the last close removed them. The lock
        // is taken as a creator takes it, and the files are made again if another process's
        // sweep for names without instances removed them meanwhile.
        const std::string base = OurDirectory() + "/" + KeyOf(name);
        int lock = -1, listening = -1;
        std::string listen;
        for (int attempt = 0; attempt < 100 && listening < 0; ++attempt) {
            mkdir(base.c_str(), 0700);
            lock = open((base + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0) << errno;
            ASSERT_EQ(flock(lock, LOCK_EX), 0) << errno;
            struct stat info;
            ASSERT_EQ(fstat(lock, &info), 0) << errno;
            if (info.st_nlink == 0) {
                close(lock);
                continue;
            }
            listen = base + "/" + GenerationOf(name) + "listen";
            listening = open(listen.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(listening, 0) << errno;
        }
        ASSERT_GE(listening, 0);
        std::promise<DWORD> opened;
        std::future<DWORD> outcome = opened.get_future();
        std::thread opener([&] {
            HANDLE client = Client(name);
            const DWORD error = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
            opened.set_value(error);
        });
        const bool returned =
            outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Released either way, so that an open that waits for it ends and the thread joins.
        flock(lock, LOCK_UN);
        opener.join();
        EXPECT_TRUE(returned) << "the open waited for the holder of the name's lock";
        EXPECT_EQ(outcome.get(), row.expected);
        if (!row.served) {
            unlink(listen.c_str());
            unlink((base + "/lock").c_str());
            rmdir(base.c_str());
        }
        close(listening);
        close(lock);
        if (taker != INVALID_HANDLE_VALUE) CloseHandle(taker);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
}

// The system calls of 200 opens in a process of their own, counted by strace; -1 when strace
// cannot trace here.
long CountOpenCalls(const std::string& name) {
    // mkstemp replaces the X's in place, so `path` must be a writable array. The empty file
    // reserves the name, and strace then writes its report there.
    char path[] = "/tmp/standin-strace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    // -f follows threads and child processes as well, -c makes a table of counts in place of a
    // log, and -o keeps that table out of the program's own output.
    Child traced({"strace", "-f", "-c", "-o", path, WIN32_PEER_PATH, "open-count", name, "200"},
                 Child::Options{false, false});
    const int status = traced.Wait();
    std::ifstream report(path);
    std::string line;
    long calls = -1;
    while (std::getline(report, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        // The count is the fourth word whether or not the errors column is filled: "100.00 0.002 1
        // 812 12 total" and "100.00 0.002 1 812 total" both give 812.
        for (std::string word; fields >> word;) words.push_back(word);
        // "% time  seconds  usecs/call  calls  errors  syscall"; the errors column may be empty.
        if (words.size() >= 5 && words.back() == "total") calls = std::stol(words[3]);
    }
    unlink(path);
    return status == 0 ? calls : -1;
}

// What an open costs does not depend on the sockets of other processes.
TEST(ProcessPipeTest, OpenCostsTheSameWhateverSocketsOthersHold) {
    if (!HavePython() || std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 or strace is not installed";
    }
    const std::string name = UniqueName("cost");
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Takes the only instance, so that the opens of both counts meet the same busy name and differ
    // only in the sockets around them.
    HANDLE taker = Client(name);
    ASSERT_NE(taker, INVALID_HANDLE_VALUE);
    const long alone = CountOpenCalls(name);
    // Decided after trying, since strace may be installed and still not be allowed to trace.
    if (alone < 0) GTEST_SKIP() << "strace cannot trace a child process here";
    Child holder({"python3", "-c", HoldSockets(10000)}, {});
    ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
    const long crowded = CountOpenCalls(name);
    // 200 opens need more than one call each, so a smaller total would mean that they were not
    // traced.
    EXPECT_GT(alone, 200);
    // Allows five percent of noise: 4000 calls alone permit up to 4200 in the crowd.
    EXPECT_LE(crowded, alone + alone / 20) << "alone: " << alone << ", crowded: " << crowded;
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    CloseHandle(taker);
    CloseHandle(server);
}

// A process killed at any moment of making an instance or of opening one leaves nothing that
// changes what follows: the name is free at once and an open does not hang.
TEST(ProcessPipeTest, KilledInTheMiddleOfCreateOrOpenLeavesNothingBehind) {
    for (const char* mode : {"create-loop", "open-loop"}) {
        SCOPED_TRACE(mode);
        const bool opening = strcmp(mode, "open-loop") == 0;
        const std::string name = UniqueName("kill");
        // The rounds share one name, so anything a killed process left behind would meet the next
        // round as well.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            HANDLE served = INVALID_HANDLE_VALUE;
            // An opener needs a served name to succeed; a creator makes its own and would be
            // disturbed by ours.
            if (opening) {
                served = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
                ASSERT_NE(served, INVALID_HANDLE_VALUE) << GetLastError();
            }
            Child looper(Peer({mode, name}), {});
            // The loop runs on after its first success: the kill meets it anywhere in a call.
            ASSERT_TRUE(looper.WaitFor(".")) << looper.Output();
            looper.Kill();
            EXPECT_EQ(looper.Wait(), 1000 + SIGKILL);
            // Our own server goes first, otherwise the open below would find it and say nothing
            // about leftovers.
            if (served != INVALID_HANDLE_VALUE) CloseHandle(served);
            EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no instance is left";
            HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
            ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
            HANDLE client = Client(name);
            ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
            // The client opened before the connect call, so this result shows that it reached this
            // very instance.
            EXPECT_EQ(Connect(server), ERROR_PIPE_CONNECTED);
            CloseHandle(client);
            CloseHandle(server);
        }
    }
}

// One server accepting one connection after another, an echo thread per connection, against
// 64 clients in four processes that each exchange 1000 checked messages.
TEST(ProcessPipeTest, SixtyFourClientsLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kThreadsEach = 16;
    // 4 processes with 16 threads each make 64 clients, and 64 times 1000 messages give the 64000
    // echoes checked at the end.
    constexpr int kClients = kProcesses * kThreadsEach;
    constexpr int kMessages = 1000;
    const std::string name = UniqueName("many");
    // Started before the first instance exists, so their opens race with the making of the
    // instances below.
    std::vector<std::unique_ptr<Child>> clients;
    for (int p = 0; p < kProcesses; ++p) {
        clients.push_back(std::make_unique<Child>(
            Peer({"clients", name, std::to_string(kThreadsEach), std::to_string(kMessages)}),
            Child::Options{false, false}));
    }
    std::atomic<int> echoed{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> echoes;
    // Each pass makes one instance and blocks until a client has it, so the clients compete for
    // one free instance at a time. Only the first may carry the first-instance flag; a later one
    // would be refused with it.
    for (int accepted = 0; accepted < kClients; ++accepted) {
        HANDLE instance = Server(name, kMessageMode,
                                 kOpenMode | (accepted == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0));
        ASSERT_NE(instance, INVALID_HANDLE_VALUE) << GetLastError();
        const DWORD result = Connect(instance);
        ASSERT_TRUE(result == 0 || result == ERROR_PIPE_CONNECTED) << result;
        // The handle is captured by value because the variable ends with the pass, and the thread
        // closes it when done. The counters are captured by reference and outlive the threads,
        // which are joined below.
        echoes.emplace_back([instance, &echoed, &failures] {
            std::vector<char> buffer(1024);
            int count = 0;
            for (;;) {
                const Outcome got =
                    Read(instance, buffer.data(), static_cast<DWORD>(buffer.size()));
                if (!got.ok) {
                    // A broken pipe is how a client's normal close appears here; other errors
                    // count as failures.
                    if (got.error != ERROR_BROKEN_PIPE) failures.fetch_add(1);
                    break;
                }
                if (Write(instance, buffer.data(), got.count).count != got.count) {
                    failures.fetch_add(1);
                    break;
                }
                ++count;
            }
            // Checked per connection too, because a total alone could hide one message too few
            // here and one too many there.
            if (count != kMessages) failures.fetch_add(1);
            echoed.fetch_add(count);
            CloseHandle(instance);
        });
    }
    // Clients first: an echo thread ends only when its client has closed, so the joins below then
    // have little to wait for.
    for (auto& child : clients)
        EXPECT_EQ(child->Wait(), 0) << "a client saw a lost or changed echo";
    for (std::thread& echo : echoes) echo.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(echoed.load(), kClients * kMessages);
}

// The entries of a name's directory in ours, sorted; empty when it does not exist.
std::vector<std::string> NameEntries(const std::string& name) {
    std::vector<std::string> entries;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(OurDirectory() + "/" + KeyOf(name), error)) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Instances killed while they listen leave their sockets; the name's last close, or its next
// first instance, removes every one of them (and the last close the name's directory).
TEST(ProcessPipeTest, SocketsOfKilledInstancesGoWithTheLastCloseOrTheNextFirstInstance) {
    const struct {
        bool survivor;
        const char* why;
    } rows[] = {
        {true, "a surviving instance closes last"},
        {false, "no instance survives: the next first instance cleans up"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("killed-many");
        HANDLE survivor = row.survivor ? Server(name, kByteMode) : INVALID_HANDLE_VALUE;
        Child holder(Peer({"hold-many", name, "100", "same"}), {});
        ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
        {
            // Held as a client's second look holds it, so that the sweep of another test's new
            // names passes over this one while it has no instance.
            const int lock =
                open((OurDirectory() + "/" + KeyOf(name) + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lock, 0) << errno;
            ASSERT_EQ(flock(lock, LOCK_SH), 0) << errno;
            holder.Kill();
            EXPECT_EQ(holder.Wait(), 1000 + SIGKILL);
            EXPECT_GE(NameEntries(name).size(), 100u) << "the killed instances' sockets stay";
            close(lock);
        }
        if (!row.survivor) {
            HANDLE first = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
            ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
            const std::string prefix = GenerationOf(name);
            EXPECT_EQ(NameEntries(name),
                      (std::vector<std::string>{prefix + "0", prefix + "listen", "lock"}));
            survivor = first;
        }
        CloseHandle(survivor);
        EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
        EXPECT_FALSE(std::filesystem::exists(OurDirectory() + "/" + KeyOf(name)));
    }
}

// Names whose every instance was killed are reclaimed by the first instances of other names,
// a few each, wherever the shared position of that sweep stands and whatever else the
// directory holds: within one pass over the directory.
TEST(ProcessPipeTest, NamesWhoseInstancesAllDiedAreReclaimedByNewNames) {
    const std::string base = UniqueName("dead-names");
    constexpr int kNames = 20;
    Child holder(Peer({"hold-many", base, std::to_string(kNames), "distinct"}), {});
    ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
    // Shared locks as a client's second look takes them keep sweeps off the names until the
    // killed process's files have been seen.
    std::vector<int> looks;
    for (int i = 0; i < kNames; ++i) {
        const std::string lock =
            OurDirectory() + "/" + KeyOf(base + "-" + std::to_string(i)) + "/lock";
        looks.push_back(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(looks.back(), 0) << errno;
        ASSERT_EQ(flock(looks.back(), LOCK_SH), 0) << errno;
    }
    holder.Kill();
    EXPECT_EQ(holder.Wait(), 1000 + SIGKILL);
    auto left = [&] {
        int count = 0;
        for (int i = 0; i < kNames; ++i) {
            count += std::filesystem::exists(OurDirectory() + "/" +
                                             KeyOf(base + "-" + std::to_string(i)));
        }
        return count;
    };
    EXPECT_EQ(left(), kNames) << "the killed process's names stay";
    for (int look : looks) close(look);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(OurDirectory())) {
        ++entries;
    }
    // Each first instance reads on past two names at least; a pass is done after at most as
    // many as the directory holds, twice over for entries that others add meanwhile.
    const size_t bound = 2 * (entries + kNames);
    size_t made = 0;
    while (left() > 0 && made < bound) {
        HANDLE server = Server(UniqueName("sweeper"), kByteMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(server);
        ++made;
    }
    EXPECT_EQ(left(), 0) << "after " << made << " new names";
}

// Something removes a name's lock file under a live instance of another process (a cleaner
// that honours no lock): a new first instance then has a lock file of its own. Neither touches
// the other's files: the old instance's socket stays while it lives, and its close leaves the
// new instance reachable.
TEST(ProcessPipeTest, LockFileRemovedUnderALiveInstanceLeavesEachItsOwnFiles) {
    const std::string name = UniqueName("removed-lock");
    Child holder(Peer({"hold-many", name, "1", "same"}), {});
    ASSERT_TRUE(holder.WaitFor("ready")) << holder.Output();
    const std::string old = GenerationOf(name);
    const std::string directory = OurDirectory() + "/" + KeyOf(name);
    ASSERT_EQ(unlink((directory + "/lock").c_str()), 0) << errno;
    HANDLE server = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_NE(GenerationOf(name), old);
    EXPECT_TRUE(std::filesystem::exists(directory + "/" + old + "0"))
        << "the live instance's socket is not a dead process's";
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Connect(server), ERROR_PIPE_CONNECTED);
    CloseHandle(client);
    CloseHandle(server);
    EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
}

// The descriptors of this process that are not eventfds (over a shared ring each end holds the
// ring's wake-ups as well, which are not the name's).
size_t DescriptorsBesideEventfds() {
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0 || std::string(target, length) != "anon_inode:[eventfd]") ++count;
    }
    closedir(directory);
    return count - 1;  // the directory's own
}

// The instances of a name in one process share the descriptions of the name's directory and
// lock files: each instance adds its listening socket, which a connected one gives up for its
// connection, and closing them gives everything back. While any of them lives the name stays.
TEST(ProcessPipeTest, ServerEndsOfANameHoldOneDescriptorEachBesideItsSharedFiles) {
    constexpr size_t kInstances = 40;
    // The name's directory and its two lock files, once per process.
    constexpr size_t kShared = 3;
    // What the process's clients keep of the name for their next open: its directory and lock
    // file (the listening file only after a search, which these opens do not need).
    constexpr size_t kClientsKeep = 2;
    {
        HANDLE warmUp = Server(UniqueName("fd-warmup"), kByteMode);
        CloseHandle(warmUp);
    }
    const struct {
        bool connected;
        const char* why;
    } rows[] = {
        {false, "listening instances: a listening socket each"},
        {true, "connected instances: the connection each, beside the clients' sockets"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("fd-shared");
        const size_t before = DescriptorsBesideEventfds();
        std::vector<HANDLE> servers;
        std::vector<HANDLE> clients;
        for (size_t i = 0; i < kInstances; ++i) {
            servers.push_back(Server(name, kByteMode));
            ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE) << GetLastError();
            if (row.connected) {
                clients.push_back(Client(name));
                ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << GetLastError();
                ASSERT_EQ(Connect(servers.back()), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
            }
        }
        EXPECT_EQ(DescriptorsBesideEventfds(), before + kShared + kInstances + clients.size() +
                                                   (clients.empty() ? 0 : kClientsKeep));
        if (row.connected) {
            EXPECT_EQ(WriteText(clients.front(), "first").error, 0u);
            EXPECT_EQ(ReadAll(servers.front(), 5), "first");
        }
        // The first instances go; those that stay keep the name, and a client reaches one.
        for (size_t i = 0; i < kInstances / 2; ++i) {
            EXPECT_TRUE(CloseHandle(servers[i]));
        }
        servers.erase(servers.begin(), servers.begin() + kInstances / 2);
        if (!row.connected) {
            clients.push_back(Client(name));
            ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << GetLastError();
        }
        for (HANDLE client : clients) CloseHandle(client);
        for (HANDLE server : servers) CloseHandle(server);
        EXPECT_EQ(DescriptorsBesideEventfds(), before);
        EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
    }
}

// An instance refused beside a live one of this process (which shares its lock files) leaves
// that one as it was: still counted, so that the refusal stays, and still reached by a client.
TEST(ProcessPipeTest, InstancesRefusedBesideOneOfThisProcessLeaveItLiveAndCounted) {
    const struct {
        DWORD pipeMode;
        DWORD openMode;
        DWORD maxInstances;
        DWORD refusal;
        const char* why;
    } rows[] = {
        {kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_UNLIMITED_INSTANCES,
         ERROR_ACCESS_DENIED, "a second first instance"},
        {kMessageMode, kOpenMode, PIPE_UNLIMITED_INSTANCES, ERROR_ACCESS_DENIED,
         "an instance of another type"},
        {kByteMode, kOpenMode, 1, ERROR_PIPE_BUSY, "an instance beyond the limit of one"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("refused-beside");
        HANDLE live = Server(name, kByteMode, kOpenMode, row.maxInstances);
        ASSERT_NE(live, INVALID_HANDLE_VALUE) << GetLastError();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(Server(name, row.pipeMode, row.openMode, row.maxInstances),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), row.refusal) << "attempt " << attempt;
        }
        HANDLE client = Client(name);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(Connect(live), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
        EXPECT_EQ(WriteText(client, "still").error, 0u);
        EXPECT_EQ(ReadAll(live, 5), "still");
        CloseHandle(client);
        CloseHandle(live);
        EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
    }
}

// An instance made in this process after the name's lock file was removed under another instance
// of this process belongs to the new lock file, not to the files that the other still holds.
TEST(ProcessPipeTest, LockFileRemovedUnderAnInstanceOfThisProcessLeavesTheNextItsOwn) {
    const std::string name = UniqueName("removed-own-lock");
    HANDLE old = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(old, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string oldGeneration = GenerationOf(name);
    const std::string directory = OurDirectory() + "/" + KeyOf(name);
    ASSERT_EQ(unlink((directory + "/lock").c_str()), 0) << errno;
    HANDLE fresh = Server(name, kByteMode, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string freshGeneration = GenerationOf(name);
    EXPECT_NE(freshGeneration, oldGeneration);
    EXPECT_TRUE(std::filesystem::exists(directory + "/" + freshGeneration + "0"))
        << "the new instance listens beside the new lock file";
    HANDLE client = Client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Connect(fresh), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    EXPECT_EQ(WriteText(client, "new").error, 0u);
    EXPECT_EQ(ReadAll(fresh, 3), "new");
    CloseHandle(client);
    CloseHandle(fresh);
    EXPECT_TRUE(std::filesystem::exists(directory + "/" + oldGeneration + "0"))
        << "the removed lock file's live instance keeps its socket";
    CloseHandle(old);
    EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
}

// Threads of one process make and close instances of a name, so that its files are removed by
// whichever closes last and made again by the next, while other processes serve the name and go
// away: every instance is reachable for as long as it lives, and the name is never missing then.
TEST(ProcessPipeTest, InstancesOfThisProcessComingAndGoingAreReachableWhileTheyLive) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    const std::string name = UniqueName("churn");
    std::atomic<int> missing{0};
    std::atomic<int> failed{0};
    std::atomic<int> reached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                HANDLE server = Server(name, kByteMode);
                if (server == INVALID_HANDLE_VALUE) {
                    failed.fetch_add(1);
                    continue;
                }
                HANDLE client = Client(name);
                const DWORD error = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
                if (error == ERROR_FILE_NOT_FOUND) missing.fetch_add(1);
                // Busy only when the other threads' clients took every instance.
                if (error != 0 && error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) {
                    failed.fetch_add(1);
                }
                if (client != INVALID_HANDLE_VALUE) {
                    reached.fetch_add(1);
                    CloseHandle(client);
                }
                CloseHandle(server);
            }
        });
    }
    // Other processes' instances of the name come and go meanwhile: each takes its number
    // beside ours and its last close may be the one that removes the files.
    for (int i = 0; i < 3; ++i) {
        Child holder(Peer({"hold-many", name, "2", "same"}), {});
        EXPECT_TRUE(holder.WaitFor("ready")) << holder.Output();
        holder.CloseInput();
        EXPECT_EQ(holder.Wait(), 0) << holder.Output();
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(missing.load(), 0) << "an open found no instance while its own lived";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(reached.load(), 0);
    EXPECT_TRUE(NameEntries(name).empty()) << NameEntries(name).size() << " entries stay";
}

// A process's client keeps what it opened of a name for its next open: a name that other
// processes removed and made again, on a new lock file or (after its server was killed) on the
// old one, is still found, with the new server's type, and busy once its instance is taken. With
// more instances than the ready log names, a client's second open searches the listening file,
// which is kept too.
TEST(ProcessPipeTest, AClientFindsANameThatOthersMadeAgainBetweenItsOpens) {
    const struct {
        int instances;
        bool killed;
        const char* why;
    } rows[] = {
        {1, false, "the last instance closed, which removed the name's files"},
        {1, true, "the last instance killed, and the name made again on its lock file"},
        {70, false, "many instances, searched for through the listening file before and after"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("remade");
        auto serve = [&](const char* type) {
            return row.instances == 1
                       ? Peer({"hold", name, type, "1"})
                       : Peer({"hold-many", name, std::to_string(row.instances), "same"});
        };
        // The second open of many instances finds the newest one taken and searches.
        const int opens = row.instances == 1 ? 1 : 2;
        Child first(serve("byte"), {});
        ASSERT_TRUE(first.WaitFor("ready")) << first.Output();
        for (int i = 0; i < opens; ++i) {
            HANDLE client = Client(name);
            ASSERT_NE(client, INVALID_HANDLE_VALUE) << "open " << i << ": " << GetLastError();
            CloseHandle(client);
        }
        if (row.killed) {
            first.Kill();
            EXPECT_EQ(first.Wait(), 1000 + SIGKILL);
        } else {
            first.CloseInput();
            EXPECT_EQ(first.Wait(), 0);
        }
        Child second(serve("message"), {});
        ASSERT_TRUE(second.WaitFor("ready")) << second.Output();
        std::vector<HANDLE> clients;
        for (int i = 0; i < opens; ++i) {
            clients.push_back(Client(name));
            ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE)
                << "the name is served again, open " << i << ": " << GetLastError();
        }
        if (row.instances == 1) {
            DWORD flags = 0;
            ASSERT_TRUE(GetNamedPipeInfo(clients[0], &flags, nullptr, nullptr, nullptr));
            EXPECT_EQ(flags, PIPE_CLIENT_END | PIPE_TYPE_MESSAGE) << "the new server's type";
            EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "its one instance has its client";
        }
        for (HANDLE h : clients) CloseHandle(h);
        second.CloseInput();
        EXPECT_EQ(second.Wait(), 0);
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no instance is left";
    }
}

// Any process of the user may write the words that waiting clients sleep on (win32/README.md,
// "The ready log"): whatever they hold, a waiter answers by its limit, and the name goes on.
TEST(ProcessPipeTest, WaitNamedPipeKeepsItsLimitWhateverTheReadyLogHolds) {
    // The version, the taken mark and the sleepers' count, as ReadyLog.cpp lays them out.
    constexpr size_t kVersion = 64, kMark = 128, kSleepers = 704;
    const struct {
        uint64_t version;
        uint64_t mark;
        uint64_t sleepers;
        BOOL ok;
        const char* why;
    } rows[] = {
        {0xDEADBEEFCAFEF00Dull, 0xDEADBEEFCAFEF00Dull, 0, FALSE,
         "marked taken, nobody counted as asleep"},
        {0xFFFFFFFFull, 0xFFFFFFFFull, ~0ull, FALSE, "a low half about to wrap, a huge count"},
        {5, 0xDEADBEEFull, 1, TRUE, "a mark ahead of the version: may be free"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string name = UniqueName("garbled-log");
        HANDLE server = Server(name, kByteMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE taken = Client(name);
        ASSERT_NE(taken, INVALID_HANDLE_VALUE) << GetLastError();
        const int fd =
            open((OurDirectory() + "/" + KeyOf(name) + "/lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << errno;
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(page, MAP_FAILED) << errno;
        auto word = [page](size_t offset) {
            return reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(page) + offset);
        };
        word(kVersion)->store(row.version);
        word(kMark)->store(row.mark);
        word(kSleepers)->store(row.sleepers);
        constexpr DWORD kLimit = 150;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitNamedPipeW(Wide(name).c_str(), kLimit), row.ok);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!row.ok) {
            EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
            EXPECT_GE(took, std::chrono::milliseconds(kLimit));
        }
        EXPECT_LT(took, std::chrono::seconds(20)) << "never far past its limit";
        EXPECT_EQ(Client(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "the one instance still has its client";
        munmap(page, 4096);
        HANDLE next = Server(name, kByteMode);
        ASSERT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(WaitNamedPipeW(Wide(name).c_str(), 20000)) << GetLastError();
        HANDLE client = Client(name);
        EXPECT_NE(client, INVALID_HANDLE_VALUE)
            << "a new instance still serves: " << GetLastError();
        for (HANDLE h : {client, next, taken, server}) CloseHandle(h);
    }
}

// The field that starts with `field` in a line of win32_peer's scenario mode, up to its '|'.
std::string ScenarioField(const std::string& line, const char* field) {
    const size_t start = line.find(field);
    if (start == std::string::npos) return "(missing)";
    return line.substr(start, line.find('|', start) - start);
}

// Squats by another user and the environments of one user's processes, each in a mount
// namespace of its own with a fresh /tmp (win32_peer's scenario mode): what the victim's server
// and then its client get ("server=...|client=...|second=...|", see Peer.cpp), and the words a
// refusal's text must hold.
TEST_F(OtherUserTest, SquatsAndEnvironmentsNeitherDenyNorSeparateAUsersPipes) {
    const bool haveTmpfiles = std::system("systemd-tmpfiles --version >/dev/null 2>&1") == 0;
    const struct {
        const char* stage;  // tmp victim squat server-env client-env between
        const char* expected;
        const char* textHas;
        const char* why;
    } rows[] = {
        {"fresh root dir bare bare none", "server=0|client=0|second=-|", "",
         "root's home is its own: a directory squatted in /tmp changes nothing"},
        {"fresh root symlink session bare none", "server=0|client=0|second=-|", "",
         "nor does a symbolic link, with a session's server and a bare client"},
        {"fresh home dir session bare none", "server=0|client=0|second=-|", "",
         "a user with a home of its own: a session's server meets a cron client"},
        {"fresh home file bare session none", "server=0|client=0|second=-|", "",
         "a service's server meets a session's client beside a squatted file"},
        {"fresh home fifo elsewhere bare none", "server=0|client=0|second=-|", "",
         "HOME and the runtime directory pointing elsewhere (su) change nothing"},
        {"fresh home socket bare elsewhere none", "server=0|client=0|second=-|", "",
         "nor for the client, beside a squatted socket"},
        {"fresh long-home none session bare none", "server=0|client=0|second=-|", "",
         "a home whose path is longer than a socket address holds"},
        {"fresh home none session bare moved",
         "server=0 moved=0,0 decoy=0|client=2 The file or pipe does not exist.|second=-|", "",
         "a directory renamed under a live process: its sockets stay in the one it checked"},
        {"fresh homeless dir bare bare none", "server=5 |client=5 |second=-|",
         "/tmp/win32-standin-65533 is a directory owned by uid 65534 (nobody), where uid 65533 "
         "needs a directory of its own; it is used only once it is removed. Not in the home "
         "directory: the password database has no entry for uid 65533.",
         "no home: a squatted directory in /tmp is reported with its owner, and why"},
        {"fresh homeless symlink bare bare none", "server=5 |client=5 |second=-|",
         "/tmp/win32-standin-65533 is a symbolic link owned by uid 65534 (nobody)",
         "no home: a squatted link is reported as such"},
        {"fresh homeless open-dir bare bare none", "server=5 |client=5 |second=-|",
         "is a directory owned by uid 65534 (nobody)", "no home: a directory open to all"},
        {"fresh roots-home fifo bare bare none", "server=5 |client=5 |second=-|",
         "/tmp/win32-standin-65532 is a fifo owned by uid 65534 (nobody), where uid 65532 (victim)",
         "a home that is root's is not the user's: the squat in /tmp is reported"},
        {"fresh homeless none bare session none", "server=0|client=0|second=-|", "",
         "no home and nothing in the way: /tmp serves"},
        {"fresh home-in-squatters dir bare bare none", "server=5 |client=5 |second=-|",
         "Not in the home directory: /tmp/homes/squatter/user is not the user's own, or it or a "
         "directory above it may be changed by another user.",
         "a home in a directory of another user's is not safe: /tmp, and its squat reported"},
        {"missing homeless none bare bare none", "server=3 |client=2 |second=-|",
         "The parent /tmp of the pipe directory is not usable: No such file or directory",
         "no /tmp at all: the server is told so, a client finds no pipe"},
        {"no-proc home none session bare none", "server=0|client=0|second=-|", "",
         "no /proc: sockets are reached by the checked path"},
        {"no-proc long-home none bare bare none", "server=206 |client=2 |second=-|",
         "is too long a path for a socket address",
         "no /proc, and a path longer than a socket address holds"},
        {"read-only homeless none bare bare none", "server=19 |client=2 |second=-|",
         "/tmp/win32-standin-65533 cannot be made: Read-only file system",
         "a read-only /tmp: the server is told so, a client finds no pipe"},
        {"full homeless none bare bare none", "server=112 |client=2 |second=-|",
         "/lock cannot be written: No space left on device",
         "a full /tmp: the server is told so, a client finds no pipe and makes nothing"},
        {"fresh homeless none bare bare tmpfiles",
         "server=0|client=0|second=231 Every instance of the pipe is busy.|", "",
         "an age-based cleaner of /tmp passes over the directory of a live pipe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (strstr(row.stage, "tmpfiles") != nullptr && !haveTmpfiles) {
            std::printf("[ SKIPPED  ] %s: systemd-tmpfiles is not installed\n", row.why);
            continue;
        }
        std::vector<std::string> command = {WIN32_PEER_PATH, "scenario"};
        std::istringstream words(row.stage);
        for (std::string word; words >> word;) command.push_back(word);
        command.push_back(UniqueName("scenario"));
        Child scenario(command, {});
        const int status = scenario.Wait();
        scenario.WaitFor("\n");
        if (status == 77) GTEST_SKIP() << scenario.Output();
        ASSERT_EQ(status, 0) << scenario.Output();
        const std::string& said = scenario.Output();
        // A field of the table that ends in a blank ("server=5 ") stands for that code with any
        // text; the words the text must hold are checked apart.
        for (const char* field : {"server=", "client=", "second="}) {
            SCOPED_TRACE(field);
            const std::string expected = ScenarioField(row.expected, field);
            std::string got = ScenarioField(said, field);
            if (!expected.empty() && expected.back() == ' ') got = got.substr(0, got.find(' ') + 1);
            EXPECT_EQ(got, expected) << said;
        }
        EXPECT_NE(said.find(row.textHas), std::string::npos) << said;
    }
}

TEST(ProcessStdHandleTest, TransfersAndFilePointerOnRedirectedDescriptors) {
    char inPath[] = "/tmp/standin-in-XXXXXX";
    char outPath[] = "/tmp/standin-out-XXXXXX";
    const int inFd = mkstemp(inPath);
    const int outFd = mkstemp(outPath);
    ASSERT_GE(inFd, 0);
    ASSERT_GE(outFd, 0);
    ASSERT_EQ(write(inFd, "input", 5), 5);
    // The child's output starts at offset 0 of these eight bytes. Without the move to the end,
    // "input" would overwrite them and leave "inputing".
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
    // One byte less than the buffer is read, so the text stays ended by a zero.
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
    // The read end goes before the input ends, so whatever the child writes after seeing that end
    // meets a pipe without a reader. No other descriptor of ours keeps the read end open.
    writer.CloseError();
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 0) << "a write to a pipe without reader fails, without SIGPIPE";
}

}  // namespace
