#include "tests/impl/AllocationCounter.h"

#include <cstddef>

#include "tests/support/ThreadWord.h"

// The build links this suite with --wrap for the C heap functions and for the global operator
// new (its mangled names), so that every call from the test's and the library's objects comes
// here first. Wrapping rather than replacing keeps the sanitizers' own allocators in charge.
// The build names operator new and operator new[] (ESK_NEW, ESK_NEW_ARRAY): their mangled names
// carry size_t's, which differs between ABIs.
#define ESK_PASTE(a, b) a##b
#define ESK_REAL(name) ESK_PASTE(__real_, name)
#define ESK_WRAP(name) ESK_PASTE(__wrap_, name)

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* ESK_REAL(ESK_NEW)(size_t size);
void* ESK_REAL(ESK_NEW_ARRAY)(size_t size);
}

namespace {

esktest::ThreadWord counting;
esktest::ThreadWord allocations;

void Note() {
    if (counting.Get() != 0) allocations.Set(allocations.Get() + 1);
}

}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
    Note();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    Note();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
    Note();
    return __real_realloc(block, size);
}
void* ESK_WRAP(ESK_NEW)(size_t size) {
    Note();
    return ESK_REAL(ESK_NEW)(size);
}
void* ESK_WRAP(ESK_NEW_ARRAY)(size_t size) {
    Note();
    return ESK_REAL(ESK_NEW_ARRAY)(size);
}
}

namespace esktest {

AllocationCount::AllocationCount()
    : start_(static_cast<long>(allocations.Get())), wasCounting_(counting.Get() != 0) {
    counting.Set(1);
}

AllocationCount::~AllocationCount() { counting.Set(wasCounting_ ? 1 : 0); }

long AllocationCount::Count() const { return static_cast<long>(allocations.Get()) - start_; }

}  // namespace esktest
