// The guards of function-local statics in the DLL, which GCC's code calls when such a static
// is not yet made. libstdc++'s version waits through winpthreads, which keeps on each thread
// that waits a block, two handles and, in the process, a TLS index, none of which a FreeLibrary
// gives back. This one replaces it in the DLL with one process-wide lock and condition
// variable of Windows, which hold nothing.
#include <windows.h>

#include <cstdint>

namespace {

// The guard's first byte is set once the static is made: the compiled code tests it without a
// call. The second byte, changed only under the lock, is set while a thread makes the static.
unsigned char* Made(int64_t* guard) { return reinterpret_cast<unsigned char*>(guard); }
unsigned char* InProgress(int64_t* guard) { return reinterpret_cast<unsigned char*>(guard) + 1; }

SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE finished = CONDITION_VARIABLE_INIT;

}  // namespace

// 1 when the caller is to make the static, 0 when another thread made it meanwhile.
extern "C" int __cxa_guard_acquire(int64_t* guard) {
    if (__atomic_load_n(Made(guard), __ATOMIC_ACQUIRE) != 0) {
        return 0;
    }
    AcquireSRWLockExclusive(&lock);
    while (*InProgress(guard) != 0) {
        SleepConditionVariableSRW(&finished, &lock, INFINITE, 0);
    }
    const bool made = __atomic_load_n(Made(guard), __ATOMIC_RELAXED) != 0;
    if (!made) {
        *InProgress(guard) = 1;
    }
    ReleaseSRWLockExclusive(&lock);
    return made ? 0 : 1;
}

extern "C" void __cxa_guard_release(int64_t* guard) noexcept {
    AcquireSRWLockExclusive(&lock);
    *InProgress(guard) = 0;
    __atomic_store_n(Made(guard), 1, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&finished);
}

// The static's initialiser raised: another thread may try again.
extern "C" void __cxa_guard_abort(int64_t* guard) noexcept {
    AcquireSRWLockExclusive(&lock);
    *InProgress(guard) = 0;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&finished);
}
