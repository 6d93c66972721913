// The replaceable operator new with a failure on request; see FailingNew.h.
#include "FailingNew.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer brings its own operator new, so the replacement is left out under it. GCC
// announces it by this macro, Clang through __has_feature.
#define FAILINGNEW_REPLACED 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FAILINGNEW_REPLACED 0
#endif
#endif
#ifndef FAILINGNEW_REPLACED
#define FAILINGNEW_REPLACED 1
#endif

namespace {

// Each thread has its own countdown and flag, so a request fails only allocations of the thread
// that made it. Zero means that no failure is pending.
thread_local int newsUntilFailure = 0;
thread_local bool newFailed = false;

}  // namespace

namespace failingnew {

const bool kFailingNewAvailable = FAILINGNEW_REPLACED != 0;

// Calling this with 0 cancels a pending failure, and every call clears the flag.
void FailNthNew(int nth) {
    newsUntilFailure = nth;
    newFailed = false;
}

bool NewHasFailed() { return newFailed; }

}  // namespace failingnew

#if FAILINGNEW_REPLACED
namespace {

void* Allocate(std::size_t size) {
    // With nth 2 the first allocation lowers the count to 1 and succeeds, and the second reaches 0
    // and fails. Later ones succeed again because the count stays at 0.
    if (newsUntilFailure > 0 && --newsUntilFailure == 0) {
        newFailed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new has to return a non-null pointer even for size
    // 0.
    void* storage = std::malloc(size == 0 ? 1 : size);
    if (storage == nullptr) {
        throw std::bad_alloc();
    }
    return storage;
}

// Goes through Allocate, so the nothrow forms count towards the requested failure too.
void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(size);
}
// Storage comes from malloc, so each form of delete has to be replaced as well and must use free.
void operator delete(void* storage) noexcept { std::free(storage); }
void operator delete[](void* storage) noexcept { std::free(storage); }
void operator delete(void* storage, std::size_t) noexcept { std::free(storage); }
void operator delete[](void* storage, std::size_t) noexcept { std::free(storage); }
void operator delete(void* storage, const std::nothrow_t&) noexcept { std::free(storage); }
void operator delete[](void* storage, const std::nothrow_t&) noexcept { std::free(storage); }
#endif
