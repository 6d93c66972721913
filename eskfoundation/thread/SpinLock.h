// A lock for short table operations: a 32-bit word, 0 free, 1 held. Never held while blocking.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace eskfoundation::thread {

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
// The processor's spin-wait hint.
inline void SpinPause() noexcept { _mm_pause(); }
#else
inline void SpinPause() noexcept {}
#endif

class SpinLock {
public:
    constexpr SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void Lock() noexcept {
        if (word_.exchange(1, std::memory_order_acquire) != 0) {
            LockContended();
        }
    }
    void Unlock() noexcept { word_.exchange(0, std::memory_order_release); }

    // Holds the lock for a scope, releasing it also when an exception leaves the scope.
    class Scope {
    public:
        explicit Scope(SpinLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
        ~Scope() { lock_.Unlock(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        SpinLock& lock_;
    };

private:
    void LockContended() noexcept;

    std::atomic<uint32_t> word_{0};
};

}  // namespace eskfoundation::thread
