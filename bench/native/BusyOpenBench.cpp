// The stand-in's open of a busy name: a server holds `--backlog` instances, each with its client
// not yet accepted, and `--opens` more opens all find it busy. Prints the time per failed open;
// run under `strace -f -c` it gives the system calls per failed open (the opens that connect
// come first and are a fixed part of the count).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
    fprintf(stderr, "usage: busy_open_bench [--backlog N] [--opens N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int backlog = 64;
    int opens = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--backlog") == 0) {
            backlog = value;
        } else if (strcmp(argv[i], "--opens") == 0) {
            opens = value;
        } else {
            return Usage();
        }
    }
    if (argc % 2 == 0 || backlog < 1 || opens < 1) {
        return Usage();
    }
    const std::string text =
        "\\\\.\\pipe\\busy-open-bench-" + std::to_string(GetCurrentProcessId());
    const std::u16string name(text.begin(), text.end());
    std::vector<HANDLE> handles;
    for (int i = 0; i < backlog; ++i) {
        HANDLE server =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "busy_open_bench: instance %d: error %u\n", i,
                    static_cast<unsigned>(GetLastError()));
            return 1;
        }
        handles.push_back(server);
    }
    for (int i = 0; i < backlog; ++i) {
        HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "busy_open_bench: client %d: error %u\n", i,
                    static_cast<unsigned>(GetLastError()));
            return 1;
        }
        handles.push_back(client);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < opens; ++i) {
        if (CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr) != INVALID_HANDLE_VALUE ||
            GetLastError() != ERROR_PIPE_BUSY) {
            fprintf(stderr, "busy_open_bench: open %d was not busy: error %u\n", i,
                    static_cast<unsigned>(GetLastError()));
            return 1;
        }
    }
    const double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    printf("busy-open,backlog %d,us per failed open,%.3f\n", backlog, micros / opens);
    for (HANDLE h : handles) CloseHandle(h);
    return 0;
}
