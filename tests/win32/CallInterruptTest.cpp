// A blocked wait ends whatever the program does with the signal that interrupts the stand-in's
// blocking calls (SIGRTMAX-5): it takes the signal over before or after the stand-in, blocks it
// on the waiting thread, or has used up the queue of signals. Each case runs in a process of its
// own (a death test that exits), since what it does to the signal lasts for the process.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"

namespace {

using namespace pipetest;

enum class Interference {
    kTakenOverFirst,
    kIgnoredLater,
    kHandledLater,
    kBlockedByThread,
    kQueueFull
};
enum class Action { kCancel, kSetEvent, kClose, kPeerWrites, kModeChange };

std::atomic<int> programHandlerCalls{0};

void ProgramHandler(int) { programHandlerCalls.fetch_add(1); }

void TakeOver(void (*handler)(int)) {
    struct sigaction program {};
    program.sa_handler = handler;
    program.sa_flags = SA_RESTART;
    sigemptyset(&program.sa_mask);
    sigaction(SIGRTMAX - 5, &program, nullptr);
}

void BlockSignalOnThisThread() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGRTMAX - 5);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

bool SignalPendingOnThisThread() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGRTMAX - 5) == 1;
}

// One read blocked in its wait, ended by `action`; "" when everything came out as it must,
// else what went wrong.
std::string RunCase(Interference interference, Action action) {
    if (interference == Interference::kTakenOverFirst) TakeOver(ProgramHandler);
    const std::string name = UniqueName("interrupt");
    HANDLE server = Server(name, kMessageMode);
    HANDLE client = Client(name);
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) return "no pipe";
    if (Connect(server) != ERROR_PIPE_CONNECTED) return "not connected";
    // For a change of read mode, the read waits for the rest of a message far larger than the
    // socket holds, which byte read mode ends with the part it has.
    const std::vector<char> large(1u << 20, 'l');
    Record write;
    if (action == Action::kModeChange &&
        (WriteFile(client, large.data(), static_cast<DWORD>(large.size()), nullptr, &write) ||
         GetLastError() != ERROR_IO_PENDING)) {
        return "the write did not wait";
    }
    Record record;
    std::vector<char> buffer(2u << 20);
    DWORD count = 0;
    if (ReadFile(server, buffer.data(), static_cast<DWORD>(buffer.size()), &count, &record) ||
        GetLastError() != ERROR_IO_PENDING) {
        return "the read did not wait";
    }
    if (interference == Interference::kQueueFull) {
        rlimit none{0, RLIM_INFINITY};
        getrlimit(RLIMIT_SIGPENDING, &none);
        none.rlim_cur = 0;
        setrlimit(RLIMIT_SIGPENDING, &none);
    }
    std::atomic<bool> secondWait{false};
    auto waiter = std::async(std::launch::async, [&] {
        // A first wait, which installs the stand-in's handler and finds the signal open on
        // this thread.
        DWORD result = WaitForSingleObject(record.Event(), 1);
        if (result != WAIT_TIMEOUT)
            return std::string("the first wait ended with ") + std::to_string(result);
        if (interference == Interference::kIgnoredLater) TakeOver(SIG_IGN);
        if (interference == Interference::kHandledLater) TakeOver(ProgramHandler);
        if (interference == Interference::kBlockedByThread) BlockSignalOnThisThread();
        secondWait.store(true);
        result = WaitForSingleObject(record.Event(), INFINITE);
        if (result != WAIT_OBJECT_0)
            return std::string("the wait ended with ") + std::to_string(result);
        if (SignalPendingOnThisThread()) return std::string("a signal was left pending");
        return std::string();
    });
    // The first wait is over once the waiter says it goes to the second, which is then the
    // one blocked.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!secondWait.load() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    if (!secondWait.load() || !WaitUntilBlocked(1)) return "the waiter never blocked";
    DWORD expected = ERROR_SUCCESS;
    switch (action) {
        case Action::kCancel:
            CancelIoEx(server, &record);
            expected = ERROR_OPERATION_ABORTED;
            break;
        case Action::kSetEvent:
            SetEvent(record.Event());
            expected = ERROR_IO_INCOMPLETE;
            break;
        case Action::kClose:
            CloseHandle(server);
            server = INVALID_HANDLE_VALUE;
            expected = ERROR_BROKEN_PIPE;
            break;
        case Action::kPeerWrites:
            if (WriteText(client, "data").error != 0) return "the peer could not write";
            break;
        case Action::kModeChange: {
            DWORD mode = PIPE_READMODE_BYTE;
            SetNamedPipeHandleState(server, &mode, nullptr, nullptr);
            break;
        }
    }
    if (waiter.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The close ends the call, so that the case fails instead of hanging.
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        waiter.wait();
        return "the wait did not end";
    }
    std::string failure = waiter.get();
    const BOOL ok = GetOverlappedResult(server, &record, &count, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (failure.empty() && error != expected) {
        failure = "the read ended with " + std::to_string(error);
    }
    if (failure.empty() && programHandlerCalls.load() != 0) {
        failure = "the program's handler got a signal of the stand-in's";
    }
    if (failure.empty() && action == Action::kModeChange && (count == 0 || count >= large.size())) {
        failure = "the read ended with " + std::to_string(count) + " bytes, not with its part";
    }
    if (error == ERROR_IO_INCOMPLETE) {
        CancelIoEx(server, &record);
        GetOverlappedResult(server, &record, &count, TRUE);
    }
    if (action == Action::kModeChange) {
        CancelIoEx(client, &write);
        GetOverlappedResult(client, &write, &count, TRUE);
    }
    CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    return failure;
}

void RunCaseAndExit(Interference interference, Action action) {
    const std::string failure = RunCase(interference, action);
    std::fprintf(stderr, "%s\n", failure.empty() ? "ended as it must" : failure.c_str());
    std::fflush(stderr);
    _exit(failure.empty() ? 0 : 1);
}

class CallInterruptTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CallInterruptTest, ABlockedWaitEndsWhateverTheProgramDoesWithTheSignal) {
    const struct {
        Interference interference;
        const char* why;
    } interferences[] = {
        {Interference::kTakenOverFirst, "the program took the signal before the first wait"},
        {Interference::kIgnoredLater, "the program ignores the signal since the first wait"},
        {Interference::kHandledLater, "the program handles the signal since the first wait"},
        {Interference::kBlockedByThread, "the thread blocks the signal since its first wait"},
        {Interference::kQueueFull, "no signal can be queued"},
    };
    const struct {
        Action action;
        const char* why;
    } actions[] = {
        {Action::kCancel, "a cancel"},
        {Action::kSetEvent, "SetEvent"},
        {Action::kClose, "CloseHandle"},
        {Action::kPeerWrites, "the peer's write"},
        {Action::kModeChange, "a change of read mode"},
    };
    for (const auto& interference : interferences) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(interference.why) + ", " + action.why);
            EXPECT_EXIT(RunCaseAndExit(interference.interference, action.action),
                        ::testing::ExitedWithCode(0), "ended as it must");
        }
    }
}

}  // namespace
