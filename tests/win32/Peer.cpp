// The other process of the stand-in's cross-process tests. Modes:
//   hold <name> <message|byte> <maxInstances>: creates a first instance, says "ready" on
//       standard output, then waits until standard input ends; exits 0.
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
// Every mode ends itself after 60 seconds whatever it is doing.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    return 1;
}
