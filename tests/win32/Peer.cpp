// The other process of the stand-in's cross-process tests. Modes:
//   hold <name> <message|byte> <maxInstances>: creates a first instance, says "ready" on
//       standard output, then waits until standard input ends; exits 0.
//   hold-many <name> <count> <same|distinct>: makes that many byte instances (limit unlimited)
//       of the name, or first instances of the names <name>-0, <name>-1, ...; says "ready" and
//       waits until standard input ends; exits 0.
//   echo-server <name> <message|byte>: creates a first instance, says "ready", accepts one client
//       and echoes what it reads until the client closes; exits 0.
//   client <name> [<message>]: opens the pipe, writes the message, reads the echo; exits with 0 or
//       with the Win32 error code of the failed open.
//   write-and-wait <name>: opens the pipe, writes "x" and waits (until killed).
//   clients <name> <threads> <messages>: that many threads each open the pipe and exchange
//       messages with checksums; exits 0 when every echo came back whole.
//   as-user <uid> <program> <arguments...>: drops to uid (and gid) and runs the program.
//   create-loop <name>: makes and closes a first byte instance of the name over and over, and
//       says "." once the first was made; ends with the Win32 error of a failed make.
//   open-loop <name>: opens and closes the client end over and over, and says "." once the
//       first open succeeded; ends with the Win32 error of an open that fails otherwise than
//       busy.
//   open-count <name> <count>: opens the pipe that many times (closing each end it gets); exits
//       0 unless an open failed otherwise than busy.
//   stdio: copies standard input to standard output (moved to its end first) through the
//       standard handles, then checks SetFilePointer on standard error; exits 0 on success.
//   no-stdin: checks that GetStdHandle gives null once descriptor 0 is closed.
//   broken-stderr: once standard input ends, writes to standard error, whose reader is gone.
//   scenario <tmp> <victim> <squat> <server-env> <client-env> <between> <name>: as root, in a
//       mount namespace of its own with a fresh /tmp, sets the stage and lets a victim user serve
//       and open the name (see Scenario); prints one line of what each step reported and exits
//       0, or 77 when the namespace cannot be had here.
// Every mode ends itself after 60 seconds whatever it is doing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string Wide(const char* text) {
    std::string narrow(text);
    return std::u16string(narrow.begin(), narrow.end());
}

HANDLE OpenClient(const std::u16string& name) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(5);
    }
    return INVALID_HANDLE_VALUE;
}

// One transfer, waiting for it when it pends; the count, or -1 with the error in *error.
long Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, HANDLE event, DWORD* error) {
    OVERLAPPED record{};
    record.hEvent = event;
    DWORD count = 0;
    BOOL ok = write ? WriteFile(pipe, buffer, size, &count, &record)
                    : ReadFile(pipe, buffer, size, &count, &record);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(pipe, &record, &count, TRUE);
    }
    if (!ok) {
        *error = GetLastError();
        return -1;
    }
    return static_cast<long>(count);
}

HANDLE MakeServer(const char* name, bool message, DWORD maxInstances) {
    const DWORD mode = message ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
    return CreateNamedPipeW(
        Wide(name).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE, mode,
        maxInstances, 4096, 4096, 0, nullptr);
}

int Hold(const char* name, bool message, DWORD maxInstances) {
    HANDLE server = MakeServer(name, message, maxInstances);
    if (server == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    printf("ready\n");
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    CloseHandle(server);
    return 0;
}

int HoldMany(const char* name, int count, bool distinct) {
    std::vector<HANDLE> held;
    for (int i = 0; i < count; ++i) {
        const std::string each = distinct ? std::string(name) + "-" + std::to_string(i) : name;
        HANDLE server =
            CreateNamedPipeW(Wide(each.c_str()).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        held.push_back(server);
    }
    printf("ready\n");
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    for (HANDLE server : held) CloseHandle(server);
    return 0;
}

int EchoServer(const char* name, bool message) {
    HANDLE server = MakeServer(name, message, 1);
    if (server == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    printf("ready\n");
    fflush(stdout);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED record{};
    record.hEvent = event;
    if (!ConnectNamedPipe(server, &record)) {
        const DWORD error = GetLastError();
        DWORD ignored = 0;
        if (error == ERROR_IO_PENDING) {
            if (!GetOverlappedResult(server, &record, &ignored, TRUE)) return 100;
        } else if (error != ERROR_PIPE_CONNECTED) {
            return 101;
        }
    }
    std::vector<char> buffer(17u << 20);
    for (;;) {
        DWORD error = 0;
        const long got = Transfer(server, false, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  event, &error);
        if (got < 0) return error == ERROR_BROKEN_PIPE ? 0 : 102;
        if (Transfer(server, true, buffer.data(), static_cast<DWORD>(got), event, &error) != got) {
            return 103;
        }
    }
}

int Client(const char* name, const char* message) {
    HANDLE pipe = OpenClient(Wide(name));
    if (pipe == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string text = message != nullptr ? message : "hello";
    DWORD error = 0;
    if (Transfer(pipe, true, text.data(), static_cast<DWORD>(text.size()), event, &error) < 0) {
        return 110;
    }
    char buffer[256];
    const long got = Transfer(pipe, false, buffer, sizeof buffer, event, &error);
    if (got != static_cast<long>(text.size()) || memcmp(buffer, text.data(), text.size()) != 0) {
        return 111;
    }
    CloseHandle(pipe);
    return 0;
}

int WriteAndWait(const char* name) {
    HANDLE pipe = OpenClient(Wide(name));
    if (pipe == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = 0;
    char x = 'x';
    if (Transfer(pipe, true, &x, 1, event, &error) != 1) return 120;
    for (;;) pause();
}

uint32_t Checksum(const unsigned char* data, size_t size) {
    uint32_t sum = 2166136261u;
    for (size_t i = 0; i < size; ++i) sum = (sum ^ data[i]) * 16777619u;
    return sum;
}

// Each message: 4 bytes of checksum over the rest, then a length and content that depend on
// the thread and the message number, so that a lost, glued or mixed message shows.
int Clients(const char* name, int threads, int messages) {
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            HANDLE pipe = OpenClient(Wide(name));
            if (pipe == INVALID_HANDLE_VALUE) {
                failures.fetch_add(1);
                return;
            }
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::vector<unsigned char> out(4 + 600);
            std::vector<unsigned char> in(4 + 600);
            for (int m = 0; m < messages; ++m) {
                const size_t length = 4 + static_cast<size_t>((t * 131 + m * 17) % 600);
                for (size_t i = 4; i < length; ++i) {
                    out[i] = static_cast<unsigned char>(t * 7 + m * 13 + i);
                }
                const uint32_t sum = Checksum(out.data() + 4, length - 4);
                memcpy(out.data(), &sum, 4);
                DWORD error = 0;
                if (Transfer(pipe, true, out.data(), static_cast<DWORD>(length), writeEvent,
                             &error) != static_cast<long>(length)) {
                    failures.fetch_add(1);
                    break;
                }
                const long got = Transfer(pipe, false, in.data(), static_cast<DWORD>(in.size()),
                                          readEvent, &error);
                if (got != static_cast<long>(length) ||
                    memcmp(in.data(), out.data(), length) != 0) {
                    failures.fetch_add(1);
                    break;
                }
            }
            CloseHandle(pipe);
            CloseHandle(readEvent);
            CloseHandle(writeEvent);
        });
    }
    for (std::thread& worker : workers) worker.join();
    return failures.load() == 0 ? 0 : 130;
}

int CreateLoop(const char* name) {
    bool said = false;
    for (;;) {
        HANDLE server = MakeServer(name, false, PIPE_UNLIMITED_INSTANCES);
        if (server == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        if (!said) {
            printf(".\n");
            fflush(stdout);
            said = true;
        }
        CloseHandle(server);
    }
}

// One open of the client end, closed again; 0 when it succeeded, else the error.
DWORD OpenOnce(const std::u16string& name) {
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(pipe);
    return 0;
}

int OpenLoop(const char* name) {
    const std::u16string wide = Wide(name);
    bool said = false;
    for (;;) {
        const DWORD error = OpenOnce(wide);
        if (error != 0 && error != ERROR_PIPE_BUSY) return static_cast<int>(error);
        if (error == 0 && !said) {
            printf(".\n");
            fflush(stdout);
            said = true;
        }
    }
}

int OpenCount(const char* name, int count) {
    const std::u16string wide = Wide(name);
    for (int i = 0; i < count; ++i) {
        const DWORD error = OpenOnce(wide);
        if (error != 0 && error != ERROR_PIPE_BUSY) return static_cast<int>(error);
    }
    return 0;
}

int AsUser(int uid, char** command) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0) {
        return 140;
    }
    execvp(command[0], command);
    return 141;
}

int StdIo() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (input == nullptr || output == nullptr || error == nullptr) return 150;
    char buffer[256];
    DWORD got = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) return 151;
    DWORD more = 1;
    if (!ReadFile(input, buffer + got, sizeof buffer - got, &more, nullptr) || more != 0) {
        return 152;  // the end of a file reads as 0 bytes
    }
    if (SetFilePointer(output, 0, nullptr, FILE_END) != 8) return 153;  // after "existing"
    DWORD put = 0;
    if (!WriteFile(output, buffer, got, &put, nullptr) || put != got) return 154;
    // Standard error is a pipe here: moving its position fails, and nothing else happens.
    if (SetFilePointer(error, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER) return 155;
    if (GetLastError() != ERROR_SEEK_ON_DEVICE) return 156;
    if (!WriteFile(error, "err", 3, &put, nullptr) || put != 3) return 157;
    if (!CloseHandle(output)) return 158;
    if (WriteFile(output, "x", 1, &put, nullptr) || GetLastError() != ERROR_INVALID_HANDLE) {
        return 159;
    }
    if (fcntl(1, F_GETFD) >= 0) return 160;  // closing the handle closed descriptor 1
    return 0;
}

// Standard error is a pipe whose reader has gone once standard input ends: the write fails with
// ERROR_NO_DATA instead of ending the process with SIGPIPE.
int BrokenStderr() {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    DWORD put = 0;
    if (WriteFile(GetStdHandle(STD_ERROR_HANDLE), "lost", 4, &put, nullptr)) return 180;
    return GetLastError() == ERROR_NO_DATA ? 0 : 181;
}

int NoStdin() {
    close(0);
    return GetStdHandle(STD_INPUT_HANDLE) == nullptr ? 0 : 170;
}

// The victims of the scenarios: root, whose home is its own; a user without an entry in the
// password database; users that the scenario adds to it, with a home of their own (at a short or
// a long path) or with one that is root's.
constexpr uid_t kHomeless = 65533;
constexpr uid_t kHomed = 65532;
constexpr uid_t kSquatter = 65534;

struct Victim {
    uid_t uid;
    const char* home;  // null: no entry is added
    bool ownsHome;
    // The directory above the home belongs to the squatter, who could rename the home away.
    bool squattersParent;
};

bool FindVictim(const std::string& kind, Victim& victim) {
    static const std::string longHome = "/tmp/homes/" + std::string(60, 'a') + "/" +
                                        std::string(60, 'b') + "/" + std::string(60, 'c') + "/user";
    if (kind == "root")
        victim = {0, nullptr, true, false};
    else if (kind == "homeless")
        victim = {kHomeless, nullptr, false, false};
    else if (kind == "home")
        victim = {kHomed, "/tmp/homes/user", true, false};
    else if (kind == "long-home")
        victim = {kHomed, longHome.c_str(), true, false};
    else if (kind == "roots-home")
        victim = {kHomed, "/tmp/homes/user", false, false};
    else if (kind == "home-in-squatters")
        victim = {kHomed, "/tmp/homes/squatter/user", true, true};
    else
        return false;
    return true;
}

// Runs `step` in a child with the given user and a clean environment; returns what it wrote.
template <typename Step>
std::string AsChild(uid_t uid, const std::vector<std::string>& environment, Step step) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(140);
        clearenv();
        for (const std::string& variable : environment) putenv(strdup(variable.c_str()));
        const std::string said = step();
        if (write(out[1], said.data(), said.size()) < 0) _exit(141);
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return said;
}

// "<code>" and, after a failure, " <the code's text>", as a program would report it.
std::string Outcome(bool ok) {
    if (ok) return "0";
    const DWORD code = GetLastError();
    WCHAR text[512];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0x400, text, 512, nullptr);
    std::string narrow = std::to_string(code) + " ";
    for (DWORD i = 0; i < length && text[i] != u'\r'; ++i) narrow += static_cast<char>(text[i]);
    return narrow;
}

// The squatter's move at the victim's place in /tmp.
bool Squat(const std::string& squat, uid_t victim) {
    const std::string path = "/tmp/win32-standin-" + std::to_string(victim);
    const std::string made = AsChild(kSquatter, {}, [&]() -> std::string {
        if (squat == "dir") return mkdir(path.c_str(), 0700) == 0 ? "ok" : "no";
        if (squat == "open-dir")
            return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 ? "ok" : "no";
        if (squat == "file")
            return close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 ? "ok" : "no";
        if (squat == "fifo") return mkfifo(path.c_str(), 0600) == 0 ? "ok" : "no";
        if (squat == "symlink") {
            return mkdir("/tmp/squatter", 0700) == 0 && symlink("/tmp/squatter", path.c_str()) == 0
                       ? "ok"
                       : "no";
        }
        if (squat == "socket") {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? "ok"
                                                                                        : "no";
        }
        return "unknown squat";
    });
    return squat == "none" || made == "ok";
}

// The victim's environment: a login session's (its runtime directory and home set), none at
// all (cron, a service), or one that points elsewhere (su keeps another user's).
std::vector<std::string> Environment(const std::string& kind, const Victim& victim) {
    const std::string runtime = "/tmp/runtime-" + std::to_string(victim.uid);
    if (kind == "session") {
        return {"XDG_RUNTIME_DIR=" + runtime,
                std::string("HOME=") + (victim.home != nullptr ? victim.home : "/")};
    }
    if (kind == "elsewhere") return {"XDG_RUNTIME_DIR=/tmp", "HOME=/tmp", "TMPDIR=/var/tmp"};
    return {};
}

// In the server's process, once it has used its pipe directory: the directory is renamed and a
// decoy takes its place; a pipe made then must still be made in the directory the process
// checked, and be reached there. " moved=<open's outcome> decoy=<entries in the decoy>".
std::string Moved(const std::u16string& name, const Victim& victim) {
    const std::string directory = std::string(victim.home) + "/.win32-standin";
    if (rename(directory.c_str(), (directory + "-moved").c_str()) != 0 ||
        mkdir(directory.c_str(), 0700) != 0) {
        return " moved=the directory could not be moved";
    }
    const std::u16string after = name + u"-after";
    HANDLE server = CreateNamedPipeW(after.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    std::string said = " moved=" + Outcome(server != INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileW(after.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    said += "," + Outcome(client != INVALID_HANDLE_VALUE);
    int entries = 0;
    if (DIR* decoy = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(decoy)) entries += entry->d_name[0] != '.';
        closedir(decoy);
    }
    CloseHandle(client);
    CloseHandle(server);
    return said + " decoy=" + std::to_string(entries);
}

// Moves the process into a root of its own on the fresh /tmp that holds only what the stand-in
// needs (the system's /usr and /etc), and, as asked, a /proc or a /tmp but not both: "missing"
// has no /tmp at all, "no-proc" no /proc.
bool EnterSmallRoot(bool withProc) {
    const char* root = "/tmp/root";
    if (mkdir(root, 0755) != 0) return false;
    for (const char* bound : {"/usr", "/etc", "/proc"}) {
        if (strcmp(bound, "/proc") == 0 && !withProc) continue;
        const std::string target = std::string(root) + bound;
        if (mkdir(target.c_str(), 0755) != 0 ||
            mount(bound, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
    }
    // The merged /usr of the system: the loader finds its libraries through these links.
    for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
        char target[64];
        const ssize_t length =
            readlink((std::string("/") + link).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (symlink(target, (std::string(root) + "/" + link).c_str()) != 0) return false;
    }
    if (chroot(root) != 0 || chdir("/") != 0) return false;
    return withProc || (mkdir("/tmp", 0777) == 0 && chmod("/tmp", 01777) == 0);
}

// Sets the stage in a mount namespace of its own and reports, on one line, what the victim's
// server ("server=") and then its client ("client=") got, and with a cleaner, after it ran,
// what a second instance of the name (limit one) got ("second=").
//   tmp: "fresh" (an empty tmpfs), "read-only", "full"; in a root of its own: "missing" (no /tmp
//   at all), "no-proc" (a /tmp but no /proc).
//   victim: see FindVictim. squat: none, dir, open-dir, file, fifo, symlink, socket.
//   server-env, client-env: session, bare, elsewhere. between: none; tmpfiles, a cleaner of
//   /tmp after the server was made; moved (see Moved).
int Scenario(char** arguments) {
    const std::string tmp = arguments[0], squat = arguments[2];
    const std::string serverEnv = arguments[3], clientEnv = arguments[4], between = arguments[5];
    const std::u16string name = Wide(arguments[6]);
    Victim victim{};
    if (!FindVictim(arguments[1], victim)) return 2;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, tmp == "full" ? "mode=1777,size=64k" : "mode=1777") !=
            0) {
        printf("no mount namespace here: %s\n", strerror(errno));
        return 77;
    }
    if ((tmp == "missing" || tmp == "no-proc") && !EnterSmallRoot(tmp == "missing")) {
        printf("no root of its own here: %s\n", strerror(errno));
        return 77;
    }
    const bool haveTmp = tmp != "missing";
    if (victim.home != nullptr) {
        // The victim's entry in a password database of the namespace's own.
        const char* copy = haveTmp ? "/tmp/passwd" : "/passwd";
        FILE* in = fopen("/etc/passwd", "r");
        FILE* out = fopen(copy, "w");
        if (in == nullptr || out == nullptr) return 3;
        for (int c; (c = fgetc(in)) != EOF;) fputc(c, out);
        fprintf(out, "victim:x:%u:%u::%s:/bin/sh\n", victim.uid, victim.uid, victim.home);
        fclose(in);
        fclose(out);
        if (mount(copy, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 4;
        const std::string home = victim.home;
        for (size_t at = 1; (at = home.find('/', at)) != std::string::npos; ++at) {
            mkdir(home.substr(0, at).c_str(), 0755);
        }
        const std::string parent = home.substr(0, home.rfind('/'));
        if (mkdir(victim.home, 0755) != 0 ||
            (victim.ownsHome && chown(victim.home, victim.uid, victim.uid) != 0) ||
            (victim.squattersParent && chown(parent.c_str(), kSquatter, kSquatter) != 0)) {
            return 5;
        }
    }
    const std::string runtime = "/tmp/runtime-" + std::to_string(victim.uid);
    if (haveTmp && (mkdir(runtime.c_str(), 0700) != 0 ||
                    chown(runtime.c_str(), victim.uid, victim.uid) != 0)) {
        return 6;
    }
    if (!Squat(squat, victim.uid)) return 7;
    if (tmp == "full") {
        const int fill = open("/tmp/fill", O_CREAT | O_WRONLY, 0600);
        char block[4096] = {};
        while (write(fill, block, sizeof block) > 0) {
        }
        close(fill);
    }
    if (tmp == "read-only" &&
        mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return 8;
    }
    // The server holds its instance until its input ends: the parent keeps the write end.
    int hold[2], said[2];
    if (pipe(hold) != 0 || pipe(said) != 0) return 9;
    const pid_t server = fork();
    if (server == 0) {
        close(hold[1]);
        close(said[0]);
        const std::string told = AsChild(victim.uid, Environment(serverEnv, victim), [&] {
            HANDLE pipe = CreateNamedPipeW(
                name.c_str(),
                PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
            std::string result = Outcome(pipe != INVALID_HANDLE_VALUE);
            if (between == "moved" && pipe != INVALID_HANDLE_VALUE) result += Moved(name, victim);
            result += "\n";
            if (write(said[1], result.data(), result.size()) < 0) return std::string();
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
            return std::string();
        });
        _exit(told.empty() ? 0 : 1);
    }
    close(hold[0]);
    close(said[1]);
    std::string serverSaid;
    char buffer[512];
    while (serverSaid.find('\n') == std::string::npos) {
        const ssize_t got = read(said[0], buffer, sizeof buffer);
        if (got <= 0) break;
        serverSaid.append(buffer, static_cast<size_t>(got));
    }
    close(said[0]);
    if (!serverSaid.empty()) serverSaid.pop_back();
    std::string second = "-";
    if (between == "tmpfiles") {
        // Every entry of /tmp goes unless a rule or a lock keeps it, whatever its age.
        FILE* rule = fopen("/run/standin-test-tmpfiles.conf", "w");
        if (rule == nullptr) return 10;
        fprintf(rule, "e /tmp - - - 0\n");
        fclose(rule);
        const int cleaned = system("systemd-tmpfiles --clean /run/standin-test-tmpfiles.conf");
        unlink("/run/standin-test-tmpfiles.conf");
        if (cleaned != 0) return 11;
        second = AsChild(victim.uid, Environment(clientEnv, victim), [&] {
            HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
            const std::string result = Outcome(pipe != INVALID_HANDLE_VALUE);
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            return result;
        });
    }
    const std::string client = AsChild(victim.uid, Environment(clientEnv, victim), [&] {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        const std::string result = Outcome(pipe != INVALID_HANDLE_VALUE);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        return result;
    });
    close(hold[1]);
    int status = 0;
    waitpid(server, &status, 0);
    printf("server=%s|client=%s|second=%s|\n", serverSaid.c_str(), client.c_str(), second.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    alarm(60);
    if (argc < 2) return 1;
    const std::string mode = argv[1];
    if (mode == "hold" && argc == 5)
        return Hold(argv[2], strcmp(argv[3], "message") == 0, atoi(argv[4]));
    if (mode == "echo-server" && argc == 4)
        return EchoServer(argv[2], strcmp(argv[3], "message") == 0);
    if (mode == "client" && argc >= 3) return Client(argv[2], argc > 3 ? argv[3] : nullptr);
    if (mode == "write-and-wait" && argc == 3) return WriteAndWait(argv[2]);
    if (mode == "clients" && argc == 5) return Clients(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (mode == "as-user" && argc >= 4) return AsUser(atoi(argv[2]), argv + 3);
    if (mode == "create-loop" && argc == 3) return CreateLoop(argv[2]);
    if (mode == "open-loop" && argc == 3) return OpenLoop(argv[2]);
    if (mode == "open-count" && argc == 4) return OpenCount(argv[2], atoi(argv[3]));
    if (mode == "stdio") return StdIo();
    if (mode == "no-stdin") return NoStdin();
    if (mode == "broken-stderr") return BrokenStderr();
    if (mode == "scenario" && argc == 9) {
        // Ended without the exit handlers: a sanitizer's check at exit reads /proc, which the
        // scenario may have left behind with the system's root.
        const int status = Scenario(argv + 2);
        fflush(stdout);
        _exit(status);
    }
    if (mode == "hold-many" && argc == 5) {
        return HoldMany(argv[2], atoi(argv[3]), strcmp(argv[4], "distinct") == 0);
    }
    return 1;
}
