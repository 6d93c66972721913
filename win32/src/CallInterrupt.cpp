#include "CallInterrupt.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace standin {

namespace {

// Real-time, so that it queues apart from the signals a program uses for itself; SIGRTMAX-2 is
// the JDK's own for the same purpose, and is left to it.
int InterruptSignal() { return SIGRTMAX - 5; }

// Does nothing: the signal only ends the system call it arrives in, which fails with EINTR
// (no SA_RESTART, as a socket call without a timeout would be restarted). The signal never
// arrives anywhere else: it is sent only to a thread inside its blocking call, which takes a
// signal that has not reached it yet before it goes on (DrainInterrupt).
void OnInterrupt(int) {}

std::atomic<bool> installed{false};

// Set by the stand-in's teardown (dlclose, or the exit of the process), after which no signal
// is sent: the handler is given back, and a signal sent with the default disposition would end
// the process. `inFlight` counts the threads between their look at `retired` and their install
// of the handler or their send, so that the teardown hands the disposition back only once none
// is left. Each reads `retired` after counting itself, and the teardown reads the count after
// setting it (both sequentially consistent): either the teardown waits for the thread, or the
// thread sees `retired` and does nothing.
std::atomic<bool> retired{false};
std::atomic<int> inFlight{0};

// Whether the calling thread lets the signal in: a thread that blocks it (to take signals with
// sigwait, say) could not be interrupted in a socket call. Asked at the thread's first wait,
// and set to blocked when an interrupt is found still pending after its call.
enum class Mask : unsigned char { kUnknown, kOpen, kBlocked };
thread_local Mask threadMask = Mask::kUnknown;

// Whether the signal's disposition is `handler`, read from the kernel.
bool DispositionIs(void (*handler)(int)) {
    struct sigaction current {};
    return sigaction(InterruptSignal(), nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler;
}

bool ThreadBlocksSignal() {
    sigset_t current;
    return pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0 ||
           sigismember(&current, InterruptSignal()) != 0;
}

bool ThreadTakesInterrupts() {
    if (threadMask == Mask::kUnknown) {
        threadMask = ThreadBlocksSignal() ? Mask::kBlocked : Mask::kOpen;
    }
    return threadMask == Mask::kOpen;
}

// Installs the handler while the signal has the default disposition; true when it did.
bool InstallHandler() {
    if (!DispositionIs(SIG_DFL)) {
        return false;
    }
    struct sigaction ours {};
    ours.sa_handler = OnInterrupt;
    ours.sa_flags = 0;
    sigemptyset(&ours.sa_mask);
    return sigaction(InterruptSignal(), &ours, nullptr) == 0;
}

bool SendInterrupt(pthread_t thread) {
    // A program that took the signal over since would get it, or die of it: from then on waits
    // poll, and this call ends at its timeout.
    if (!DispositionIs(OnInterrupt)) {
        installed.store(false);
        return false;
    }
    // EAGAIN when the user's queue of signals is full: the call ends at its timeout.
    return pthread_kill(thread, InterruptSignal()) == 0;
}

// The handler points into the library, which a dlclose unmaps: left installed, it would be
// called at an address where nothing is, and a copy of the library loaded later would find the
// signal taken and never use it. So the teardown gives the default disposition back, once no
// thread can send the signal any more. Ignoring the signal first discards any still pending on
// a thread, which the default disposition would turn into the end of the process. A program
// that took the signal over since keeps its own disposition.
struct HandlerOwner {
    HandlerOwner() = default;
    ~HandlerOwner() {
        retired.store(true);
        installed.store(false);
        while (inFlight.load() != 0) {
            sched_yield();
        }
        if (!DispositionIs(OnInterrupt)) {
            return;
        }
        struct sigaction handoff {};
        sigemptyset(&handoff.sa_mask);
        handoff.sa_handler = SIG_IGN;
        sigaction(InterruptSignal(), &handoff, nullptr);
        handoff.sa_handler = SIG_DFL;
        sigaction(InterruptSignal(), &handoff, nullptr);
    }
    HandlerOwner(const HandlerOwner&) = delete;
    HandlerOwner& operator=(const HandlerOwner&) = delete;
};

HandlerOwner handlerOwner;

}  // namespace

bool CallInterruptsAvailable() {
    // A static's initialisation runs once, and every later call only tests that it has run,
    // where std::call_once is a library call each time.
    [[maybe_unused]] static const bool tried = [] {
        inFlight.fetch_add(1);
        installed.store(!retired.load() && InstallHandler());
        inFlight.fetch_sub(1);
        return true;
    }();
    return installed.load(std::memory_order_relaxed) && ThreadTakesInterrupts();
}

bool SetCallTimeout(int fd, int option, int milliseconds) {
    // Zero is no timeout at all.
    timeval timeout{0, 0};
    if (milliseconds >= 0) {
        timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000};
        if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
            timeout.tv_usec = 1;
        }
    }
    return setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

bool InterruptCall(pthread_t thread, int fd, int option) {
    const timeval shortest{0, 1};
    setsockopt(fd, SOL_SOCKET, option, &shortest, sizeof shortest);
    // Once the stand-in is leaving the process, nothing is sent: the call ends at its timeout.
    inFlight.fetch_add(1);
    const bool sent = !retired.load() && SendInterrupt(thread);
    inFlight.fetch_sub(1);
    return sent;
}

void DrainInterrupt() {
    // The signal is pending on this thread from the moment pthread_kill returned, and a signal
    // the thread lets in has been handled on the way back from its last system call. One still
    // pending is blocked: it is taken here, and the thread's later waits poll.
    const int savedErrno = errno;
    sigset_t ours;
    sigemptyset(&ours);
    sigaddset(&ours, InterruptSignal());
    const timespec none{0, 0};
    int taken = 0;
    do {
        taken = sigtimedwait(&ours, nullptr, &none);
    } while (taken < 0 && errno == EINTR);
    if (taken == InterruptSignal() && ThreadBlocksSignal()) {
        threadMask = Mask::kBlocked;
    }
    errno = savedErrno;
}

}  // namespace standin
