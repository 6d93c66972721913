// A pointer-sized value per thread in a TLS slot of its own, for the tests' heap wrappers.
// `thread_local` will not do there: MinGW emulates it with a block that malloc hands out on a
// thread's first use, so a malloc wrapper that read one would call itself. The slot is taken on
// first use (a wrapper runs before any static initialiser), and reading or writing leaves the
// thread's last error as it was, since the wrapped code may be between a failed call and its
// GetLastError.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace esktest {

class ThreadWord {
public:
    constexpr ThreadWord() = default;
    ThreadWord(const ThreadWord&) = delete;
    ThreadWord& operator=(const ThreadWord&) = delete;

    uintptr_t Get() {
        const DWORD lastError = GetLastError();
        const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(Index()));
        SetLastError(lastError);
        return value;
    }

    void Set(uintptr_t value) {
        const DWORD lastError = GetLastError();
        TlsSetValue(Index(), reinterpret_cast<LPVOID>(value));
        SetLastError(lastError);
    }

private:
    DWORD Index() {
        DWORD index = index_.load(std::memory_order_acquire);
        if (index != TLS_OUT_OF_INDEXES) {
            return index;
        }
        const DWORD mine = TlsAlloc();
        if (index_.compare_exchange_strong(index, mine, std::memory_order_acq_rel)) {
            return mine;
        }
        TlsFree(mine);
        return index;
    }

    std::atomic<DWORD> index_{TLS_OUT_OF_INDEXES};
};

}  // namespace esktest
