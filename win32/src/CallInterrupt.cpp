#include "CallInterrupt.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

namespace standin {

namespace {

// Real-time, so that it queues apart from the signals a program uses for itself; SIGRTMAX-2 is
// the JDK's own for the same purpose, and is left to it.
int InterruptSignal() { return SIGRTMAX - 5; }

// Does nothing: the signal only ends the system call it arrives in. SA_RESTART lets any other
// call a late signal meets go on; a socket call with a timeout is not restarted.
void OnInterrupt(int) {}

std::atomic<bool> installed{false};

// Whether the signal's disposition is `handler`, read from the kernel.
bool DispositionIs(void (*handler)(int)) {
    struct sigaction current {};
    return sigaction(InterruptSignal(), nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler;
}

// The longest timeout the stand-in sets: one that is set at all makes a signal end the call,
// where a socket without one would restart it.
constexpr int kLongestMilliseconds = 3600 * 1000;

// Whether the calling thread lets the signal in, asked once per thread: a thread that blocks it
// (to take signals with sigwait, say) could not be interrupted in a socket call.
bool ThreadTakesInterrupts() {
    enum class Mask : unsigned char { kUnknown, kOpen, kBlocked };
    thread_local Mask mask = Mask::kUnknown;
    if (mask == Mask::kUnknown) {
        sigset_t current;
        mask = pthread_sigmask(SIG_BLOCK, nullptr, &current) == 0 &&
                       sigismember(&current, InterruptSignal()) == 0
                   ? Mask::kOpen
                   : Mask::kBlocked;
    }
    return mask == Mask::kOpen;
}

// Installs the handler while the signal has the default disposition; true when it did.
bool InstallHandler() {
    if (!DispositionIs(SIG_DFL)) {
        return false;
    }
    struct sigaction ours {};
    ours.sa_handler = OnInterrupt;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    return sigaction(InterruptSignal(), &ours, nullptr) == 0;
}

}  // namespace

bool CallInterruptsAvailable() {
    // A static's initialisation runs once, and every later call only tests that it has run,
    // where std::call_once is a library call each time.
    [[maybe_unused]] static const bool tried = [] {
        installed.store(InstallHandler());
        return true;
    }();
    return installed.load() && ThreadTakesInterrupts();
}

bool SetCallTimeout(int fd, int option, int milliseconds) {
    if (milliseconds < 0 || milliseconds > kLongestMilliseconds) {
        milliseconds = kLongestMilliseconds;
    }
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
        // Zero would mean no timeout at all.
        timeout.tv_usec = 1;
    }
    return setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

void InterruptCall(pthread_t thread, int fd, int option) {
    const timeval shortest{0, 1};
    setsockopt(fd, SOL_SOCKET, option, &shortest, sizeof shortest);
    // A program that took the signal over since would get it, or die of it: from then on
    // waits poll first again, and this call ends with its timeout.
    if (DispositionIs(OnInterrupt)) {
        pthread_kill(thread, InterruptSignal());
    } else {
        installed.store(false);
    }
}

}  // namespace standin
