// Thread-local slots with the thread-detach notification, critical sections and the small
// thread services.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Internal.h"

namespace {

// As many slots as Windows guarantees at least; the library needs one.
constexpr DWORD kSlotCount = 64;
// The values of the first slots lie in the thread's own storage, those of the others in a block
// allocated when one of them first gets a value on the thread. So the stand-in's thread-local
// storage fits the room that the loader keeps for libraries loaded later (512 bytes in glibc),
// where it is read at a fixed offset instead of through a call into the loader.
constexpr DWORD kInlineSlots = 8;
constexpr size_t kMaxCallbacks = 8;

enum class SlotState : unsigned char { kUnused, kAllocated, kFreed };

std::mutex slotLock;
std::atomic<SlotState> slotStates[kSlotCount];
// Slots are handed out once each and never again after TlsFree, so a freed slot's stale values
// on other threads can never be read through a new allocation.
DWORD nextSlot = 0;

std::atomic<PIMAGE_TLS_CALLBACK> callbacks[kMaxCallbacks];
std::atomic<size_t> callbackCount{0};

// What the stand-in keeps per thread. The last error lies beside the slot values so that
// TlsGetValue, which clears the one as it reads the other, looks the thread up once: each
// access to thread-local storage of a shared library may be a call into the dynamic linker.
// Plain thread-local storage, never destroyed: it stays readable while the pthread key
// destructor below runs the callbacks, unlike the value of the key itself, which pthread
// clears before calling the destructor.
struct ThreadState {
    DWORD lastError;
    bool detachArmed;
    // Windows reports a thread's detach once: once it has been, values stored later are only
    // dropped.
    bool detachReported;
    void* slotValues[kInlineSlots];
    // The values of the slots from kInlineSlots on, or null while none of them has had one.
    void** moreValues;
};

constinit thread_local ThreadState currentThread{};

pthread_key_t detachKey;
// Made by the first TlsAlloc, under slotLock: a slot that has a value has a key behind it.
std::atomic<bool> detachKeyMade{false};

bool IsAllocated(DWORD index) {
    if (index >= kSlotCount) {
        return false;
    }
    return slotStates[index].load(std::memory_order_acquire) == SlotState::kAllocated;
}

bool AnyValueSet(const ThreadState& state) {
    for (void* value : state.slotValues) {
        if (value != nullptr) {
            return true;
        }
    }
    if (state.moreValues != nullptr) {
        for (DWORD i = 0; i < kSlotCount - kInlineSlots; ++i) {
            if (state.moreValues[i] != nullptr) {
                return true;
            }
        }
    }
    return false;
}

// Runs at the end of a thread on which a non-null value was stored; the key's own value is
// only the marker that makes pthread call us.
void OnThreadExit(void*) {
    ThreadState& state = currentThread;
    if (!state.detachReported && AnyValueSet(state)) {
        const size_t count = callbackCount.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i) {
            PIMAGE_TLS_CALLBACK callback = callbacks[i].load(std::memory_order_acquire);
            if (callback != nullptr) {
                callback(nullptr, DLL_THREAD_DETACH, nullptr);
            }
        }
    }
    state.detachReported = true;
    // Values stored by a callback are dropped with the thread. One stored later still (by
    // another key's destructor) arms the key again, so that pthread calls this once more and
    // the block is freed.
    for (void*& value : state.slotValues) {
        value = nullptr;
    }
    free(state.moreValues);
    state.moreValues = nullptr;
    state.detachArmed = false;
}

// The key is given back when the stand-in leaves the process with the library it is part of
// (dlclose), since pthread would otherwise call a destructor that is no longer mapped on every
// thread that stored a value, and would run out of keys after as many loads as it has. At
// process exit the deletion only spares the threads that end later a callback that frees what
// the exit reclaims anyway.
struct DetachKeyOwner {
    DetachKeyOwner() = default;
    ~DetachKeyOwner() {
        std::lock_guard<std::mutex> guard(slotLock);
        if (detachKeyMade.exchange(false)) {
            pthread_key_delete(detachKey);
        }
    }
    DetachKeyOwner(const DetachKeyOwner&) = delete;
    DetachKeyOwner& operator=(const DetachKeyOwner&) = delete;
};

DetachKeyOwner detachKeyOwner;

// With slotLock held.
bool MakeDetachKey() {
    if (detachKeyMade.load(std::memory_order_relaxed)) {
        return true;
    }
    if (pthread_key_create(&detachKey, &OnThreadExit) != 0) {
        return false;
    }
    detachKeyMade.store(true, std::memory_order_release);
    return true;
}

void ArmDetach(ThreadState& state) {
    if (state.detachArmed || !detachKeyMade.load(std::memory_order_acquire)) {
        return;
    }
    // Any non-null marker; pthread calls the destructor for non-null values only.
    pthread_setspecific(detachKey, &state);
    state.detachArmed = true;
}

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    static_assert(sizeof(CRITICAL_SECTION) >= sizeof(pthread_mutex_t));
    static_assert(alignof(CRITICAL_SECTION) >= alignof(pthread_mutex_t));
    return reinterpret_cast<pthread_mutex_t*>(section->Opaque);
}

}  // namespace

DWORD& standin::LastError() noexcept { return currentThread.lastError; }

extern "C" {

DWORD WINAPI TlsAlloc(void) {
    std::lock_guard<std::mutex> guard(slotLock);
    // Without the key no thread's end could be reported: the process is out of keys as Windows
    // would be out of indexes.
    if (nextSlot >= kSlotCount || !MakeDetachKey()) {
        standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    slotStates[nextSlot].store(SlotState::kAllocated, std::memory_order_release);
    return nextSlot++;
}

BOOL WINAPI TlsFree(DWORD index) {
    std::lock_guard<std::mutex> guard(slotLock);
    if (index >= kSlotCount || slotStates[index].load() != SlotState::kAllocated) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    slotStates[index].store(SlotState::kFreed, std::memory_order_release);
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD index) {
    if (!IsAllocated(index)) {
        standin::Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadState& state = currentThread;
    state.lastError = ERROR_SUCCESS;
    if (index < kInlineSlots) {
        return state.slotValues[index];
    }
    return state.moreValues != nullptr ? state.moreValues[index - kInlineSlots] : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
    if (!IsAllocated(index)) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    ThreadState& state = currentThread;
    if (index < kInlineSlots) {
        state.slotValues[index] = value;
    } else if (state.moreValues != nullptr) {
        state.moreValues[index - kInlineSlots] = value;
    } else if (value != nullptr) {
        state.moreValues = static_cast<void**>(calloc(kSlotCount - kInlineSlots, sizeof(void*)));
        if (state.moreValues == nullptr) {
            return standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        state.moreValues[index - kInlineSlots] = value;
    }
    if (value != nullptr) {
        ArmDetach(state);
    }
    return TRUE;
}

void StandinRegisterTlsCallback(PIMAGE_TLS_CALLBACK callback) {
    static std::mutex registrationLock;
    std::lock_guard<std::mutex> guard(registrationLock);
    const size_t count = callbackCount.load(std::memory_order_relaxed);
    if (callback == nullptr || count >= kMaxCallbacks) {
        return;
    }
    callbacks[count].store(callback, std::memory_order_release);
    callbackCount.store(count + 1, std::memory_order_release);
}

BOOL WINAPI SwitchToThread(void) {
    sched_yield();
    return TRUE;
}

VOID WINAPI Sleep(DWORD milliseconds) {
    timespec duration{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&duration, &duration) != 0) {
    }
}

DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(MutexOf(section));
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(MutexOf(section));
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(MutexOf(section));
}

}  // extern "C"
