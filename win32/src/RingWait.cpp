#include "RingWait.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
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

bool AwaitWake(int wakeFd, int socket, int timeoutMs) {
    pollfd entries[2] = {{wakeFd, POLLIN, 0}, {socket, POLLRDHUP, 0}};
    if (poll(entries, 2, timeoutMs) <= 0) {
        return true;
    }
    if ((entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return false;
    }
    uint64_t count = 0;
    // Non-blocking: another waiter of the same half may have reset it first.
    return read(wakeFd, &count, sizeof count) >= 0 || errno == EAGAIN || errno == EINTR;
}

void WakeRingPeer(uint32_t bits, uint32_t* word, int peerWakeFd) {
    if ((bits & kRingWakeFutex) != 0) {
        FutexWakeAll(word);
    }
    if ((bits & kRingWakeEvent) != 0) {
        const uint64_t one = 1;
        // A full count (2^64 - 2) means a wake-up is pending already.
        [[maybe_unused]] const ssize_t written = write(peerWakeFd, &one, sizeof one);
    }
}
}  // namespace standin
