// Helpers shared by the stand-in's pipe tests: unique names, events with records, and the
// usual server and client calls with their Win32 arguments.
#pragma once

#include <StandinHooks.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pipetest {

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A pipe name of its own per call, with the process id, so that parallel runs never meet.
inline std::string UniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\standin-test-" + std::to_string(getpid()) + "-" + tag + "-" +
           std::to_string(counter.fetch_add(1));
}

constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD kByteMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;

// What a shared ring of this system holds when the pipe's buffer sizes ask for less: a socket's
// send buffer, rounded up to a power of two.
inline size_t RingCapacityOfThisSystem() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 0;
    }
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
    close(pair[0]);
    close(pair[1]);
    size_t capacity = 4096;
    while (capacity < static_cast<size_t>(sendBuffer)) {
        capacity <<= 1;
    }
    return capacity;
}

inline HANDLE Server(const std::string& name, DWORD pipeMode, DWORD openMode = kOpenMode,
                     DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeW(Wide(name).c_str(), openMode, pipeMode, maxInstances, 4096, 8192,
                            0xFFFFFFFF, nullptr);
}

inline HANDLE Client(const std::string& name) {
    return CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// An OVERLAPPED record with a manual-reset event of its own.
struct Record {
    OVERLAPPED overlapped{};
    Record() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Record() { CloseHandle(overlapped.hEvent); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    OVERLAPPED* operator&() { return &overlapped; }
    HANDLE Event() const { return overlapped.hEvent; }
};

// The outcome of a transfer: the call's result, its last error and its count.
struct Outcome {
    BOOL ok;
    DWORD error;
    DWORD count;
};

// Waits (bounded) for an overlapped transfer that may be pending and returns its outcome.
inline Outcome Finish(HANDLE pipe, Record& record, BOOL started, DWORD startCount) {
    if (started) return {TRUE, 0, startCount};
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return {FALSE, error, startCount};
    if (WaitForSingleObject(record.Event(), 10000) != WAIT_OBJECT_0) {
        return {FALSE, WAIT_TIMEOUT, 0};
    }
    DWORD count = 0;
    const BOOL ok = GetOverlappedResult(pipe, &record, &count, FALSE);
    return {ok, ok ? 0u : GetLastError(), count};
}

inline Outcome Read(HANDLE pipe, void* buffer, DWORD size) {
    Record record;
    DWORD count = 0;
    const BOOL started = ReadFile(pipe, buffer, size, &count, &record);
    return Finish(pipe, record, started, count);
}

inline Outcome Write(HANDLE pipe, const void* buffer, DWORD size) {
    Record record;
    DWORD count = 0;
    const BOOL started = WriteFile(pipe, buffer, size, &count, &record);
    return Finish(pipe, record, started, count);
}

inline Outcome WriteText(HANDLE pipe, const std::string& text) {
    return Write(pipe, text.data(), static_cast<DWORD>(text.size()));
}

// Accepts a client on `server`: the immediate result or a bounded wait for the pending one.
inline DWORD Connect(HANDLE server) {
    Record record;
    if (ConnectNamedPipe(server, &record)) return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    if (WaitForSingleObject(record.Event(), 10000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    DWORD ignored = 0;
    return GetOverlappedResult(server, &record, &ignored, FALSE) ? 0 : GetLastError();
}

// Waits are counted from the start of the test program, before any thread of a test waits.
inline const bool kCountingBlockedWaiters = (StandinCountBlockedWaiters(), true);

// True once at least `count` threads are blocked inside a wait of the stand-in; false after a
// generous bound, so that a broken build fails instead of hanging.
inline bool WaitUntilBlocked(long count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StandinBlockedWaiters() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

inline void SetMessageReadMode(HANDLE pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) << GetLastError();
}

// The descriptors open in this process.
inline size_t OpenDescriptors() {
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count - 1;  // the directory's own
}

}  // namespace pipetest
