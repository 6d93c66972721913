#include "tests/impl/AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
}

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void Note() {
    if (counting) ++allocations;
}

void* NewBlock(size_t size) {
    Note();
    void* block = __real_malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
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
}

void* operator new(size_t size) { return NewBlock(size); }
void* operator new[](size_t size) { return NewBlock(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    Note();
    return __real_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    Note();
    return __real_malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace esktest {

AllocationCount::AllocationCount() : start_(allocations), wasCounting_(counting) {
    counting = true;
}

AllocationCount::~AllocationCount() { counting = wasCounting_; }

long AllocationCount::Count() const { return allocations - start_; }

}  // namespace esktest
