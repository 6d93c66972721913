#include "eskfoundation/thread/SpinLock.h"

#include <windows.h>

namespace eskfoundation::thread {

namespace {

// Spins with the pause hint alone this many times before each spin also yields the processor.
constexpr int kSpinsBeforeYield = 32;

}  // namespace

void SpinLock::LockContended() noexcept {
    do {
        int spins = 0;
        while (word_.load(std::memory_order_relaxed) != 0) {
            SpinPause();
            if (++spins > kSpinsBeforeYield) {
                SwitchToThread();
            }
        }
    } while (word_.exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace eskfoundation::thread
