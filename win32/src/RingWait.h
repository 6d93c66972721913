// How an end of a shared ring waits for its peer: it spins for a while, since a peer that is
// running answers within microseconds, and then blocks in a futex on the ring's waiting word,
// which the peer's next publication wakes, and after a while in a poll of an eventfd, which
// the peer counts up, beside the connection's socket, which tells when the peer is gone. The spin
// is bounded and adapts to what it earned: waits that ended while spinning keep it long enough for
// their kind of answer, waits that had to block halve it, so an idle pipe soon spins for a
// microsecond or two and then costs nothing, but for a spin of the whole bound in every
// kProbeEvery waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "SharedRing.h"

namespace standin {

class RingSpin {
public:
    static constexpr uint32_t kMaxNanoseconds = 50'000;
    static constexpr uint32_t kMinNanoseconds = 1'000;
    // How many waits a spin at its floor takes before it spins the whole bound once again.
    static constexpr uint32_t kProbeEvery = 64;

    // Spins until `ready()` holds or the budget is spent; true when it held. Calls `ready`
    // at least once. No spin while the peer was last seen on the CPU this thread holds now
    // (`peerCpu`, a RingCpuMark; 0 when not known): it cannot answer before this thread gives
    // the CPU up, as on a machine or in a container of one CPU, or with both ends pinned to one.
    template <class Ready>
    bool Spin(Ready&& ready, uint32_t peerCpu = 0) {
        if (ready()) {
            return true;
        }
        if (peerCpu != 0 && peerCpu == RingCpuMark()) {
            return false;
        }
        // Only a wait that ends within the spin raises the budget, so a spin at its floor
        // would never learn that its peer answers quickly again (after its own warm-up, or once
        // the machine calms down): now and then it spins the whole bound, for a few
        // microseconds of CPU in every kProbeEvery waits.
        uint64_t limit = budget_;
        if (budget_ == kMinNanoseconds && ++floorWaits_ >= kProbeEvery) {
            floorWaits_ = 0;
            limit = kMaxNanoseconds;
        }
        const uint64_t start = Now();
        for (uint32_t turn = 1;; ++turn) {
            Relax();
            if (ready()) {
                Earned(Now() - start);
                return true;
            }
            if ((turn & 7) == 0 && Now() - start >= limit) {
                budget_ = budget_ / 2 < kMinNanoseconds ? kMinNanoseconds : budget_ / 2;
                return false;
            }
        }
    }

    uint32_t Budget() const { return budget_; }
    // The monotonic clock in nanoseconds (no system call).
    static uint64_t Now();

private:
    static void Relax();
    void Earned(uint64_t nanoseconds);

    uint32_t budget_ = kMaxNanoseconds;
    uint32_t floorWaits_ = 0;
};

// Blocks while `*word` holds `expected`, for at most `timeoutMs` milliseconds; the word lies in
// memory that other processes map, so the wait is not private to this one.
void FutexWait(uint32_t* word, uint32_t expected, int timeoutMs);
// Wakes every thread of any process blocked in FutexWait on `word`.
void FutexWakeAll(uint32_t* word);

// Blocks until the eventfd `wakeFd` counts a wake-up (and resets it) or `timeoutMs` (negative:
// no limit) has passed; false once the peer at the other end of `socket` has closed or died.
// Each half of an end has an eventfd of its own, so a wake-up for a write never ends a read's
// wait, nor the other way round.
bool AwaitWake(int wakeFd, int socket, int timeoutMs);

// Wakes a peer as the bits it left in its waiting word (`word`) ask: a futex wake, or a count
// added to `peerWakeFd`, which the peer polls.
void WakeRingPeer(uint32_t bits, uint32_t* word, int peerWakeFd);

// After a publication: wakes the consumer, if it asked to be woken.
inline void WakeConsumer(RingProducer& out) {
    WakeRingPeer(out.TakeConsumerWaits(), out.PeerWaitWord(), out.PeerWakeFd());
}
// After bytes were taken: wakes the producer, if it asked to be woken.
inline void WakeProducer(RingConsumer& in) {
    WakeRingPeer(in.TakeProducerWaits(), in.PeerWaitWord(), in.PeerWakeFd());
}

enum class RingWaitEnd { kReady, kPeerGone, kTimedOut };

// How long a wait that has spun in vain blocks in its futex, where the peer's wake-up is
// cheapest, before it polls its eventfd and the socket instead: a futex does not learn of the
// peer's death, the socket does at once, and a poll without a limit costs nothing while the
// pipe stays idle. A peer killed during this time is seen when it ends.
constexpr int kRingFutexPhaseMs = 1;

// Waits until `ready()` holds for the ring half `half` (a RingConsumer waiting for bytes or a
// RingProducer waiting for room), the peer at the other end of `socket` has gone, or
// `timeoutMs` (negative: no limit) has passed: spins first, then blocks in the futex of the
// half's waiting word, then in a poll of the half's eventfd (which the peer then counts up) and
// of the socket (which tells whether the peer lives; nothing on it is read).
template <class Half, class Ready>
RingWaitEnd WaitForRing(RingSpin& spin, Half& half, Ready&& ready, int socket, int timeoutMs) {
    if (spin.Spin(ready, half.PeerCpu())) {
        return RingWaitEnd::kReady;
    }
    const uint64_t start = RingSpin::Now();
    const auto left = [&]() -> int {
        if (timeoutMs < 0) return -1;
        const uint64_t spent = (RingSpin::Now() - start) / 1'000'000;
        return spent >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
    };
    half.PrepareToWait(kRingWakeFutex);
    if (ready()) {
        return RingWaitEnd::kReady;
    }
    const uint32_t value =
        std::atomic_ref<uint32_t>(*half.OwnWaitWord()).load(std::memory_order_relaxed);
    const int first =
        timeoutMs < 0 || timeoutMs > kRingFutexPhaseMs ? kRingFutexPhaseMs : timeoutMs;
    if ((value & kRingWakeFutex) != 0) {
        FutexWait(half.OwnWaitWord(), value, first);
    }
    for (;;) {
        if (ready()) {
            return RingWaitEnd::kReady;
        }
        const int limit = left();
        if (limit == 0) {
            return RingWaitEnd::kTimedOut;
        }
        half.PrepareToWait(kRingWakeEvent);
        if (ready()) {
            return RingWaitEnd::kReady;
        }
        if (!AwaitWake(half.WakeFd(), socket, limit)) {
            return ready() ? RingWaitEnd::kReady : RingWaitEnd::kPeerGone;
        }
    }
}

}  // namespace standin
