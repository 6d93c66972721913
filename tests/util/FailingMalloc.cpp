#include "tests/util/FailingMalloc.h"

#include <cstddef>

// The suite links with --wrap=malloc: every call of malloc from the test's and the library's
// objects arrives here first. Wrapping rather than replacing keeps the sanitizers' own
// allocators in charge.
extern "C" {
void* __real_malloc(size_t size);
}

namespace {

thread_local size_t failingSize = 0;
thread_local long refused = 0;

}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
    if (failingSize != 0 && size == failingSize) {
        ++refused;
        return nullptr;
    }
    return __real_malloc(size);
}
}

namespace esktest {

FailingAllocation::FailingAllocation(size_t size) : previous_(failingSize), start_(refused) {
    failingSize = size;
}

FailingAllocation::~FailingAllocation() { failingSize = previous_; }

long FailingAllocation::Refused() const { return refused - start_; }

}  // namespace esktest
