#include "RingWait.h"

#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace standin {

uint64_t RingSpin::Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void RingSpin::Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void RingSpin::Earned(uint64_t nanoseconds) {
    // Twice what this answer took, so that answers of its kind end within the spin again.
    const uint64_t wanted = nanoseconds * 2;
    if (wanted > budget_) {
        budget_ = wanted > kMaxNanoseconds ? kMaxNanoseconds : static_cast<uint32_t>(wanted);
    }
}

void FutexWait(uint32_t* word, uint32_t expected, int timeoutMs) {
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1'000'000};
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &limit, nullptr, 0);
}

void FutexWakeAll(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool AwaitSocketWake(int socket, int timeoutMs) {
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready <= 0) {
        return true;
    }
    if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
    }
    // A peer that floods the socket only wakes this end more often: the bytes taken per wake-up
    // are bounded, and the rest makes the next poll return at once.
    char tokens[64];
    for (int turn = 0; turn < 16; ++turn) {
        const ssize_t got = recv(socket, tokens, sizeof tokens, MSG_DONTWAIT);
        if (got == 0) {
            return false;
        }
        if (got < static_cast<ssize_t>(sizeof tokens)) {
            break;
        }
    }
    return true;
}

void WakeRingPeer(uint32_t bits, uint32_t* word, int socket) {
    if ((bits & kRingWakeFutex) != 0) {
        FutexWakeAll(word);
    }
    if ((bits & kRingWakeSocket) != 0) {
        const char token = 0;
        send(socket, &token, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

}  // namespace standin
