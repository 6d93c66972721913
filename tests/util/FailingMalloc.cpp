#include "tests/util/FailingMalloc.h"

#include <cstddef>

#include "tests/support/ThreadWord.h"

// The suite links with --wrap=malloc: every call of malloc from the test's and the library's
// objects arrives here first. Wrapping rather than replacing keeps the sanitizers' own
// allocators in charge.
extern "C" {
void* __real_malloc(size_t size);
}

namespace {

esktest::ThreadWord failingSize;
esktest::ThreadWord refused;

}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
    const uintptr_t failing = failingSize.Get();
    if (failing != 0 && size == failing) {
        refused.Set(refused.Get() + 1);
        return nullptr;
    }
    return __real_malloc(size);
}
}

namespace esktest {

FailingAllocation::FailingAllocation(size_t size)
    : previous_(failingSize.Get()), start_(static_cast<long>(refused.Get())) {
    failingSize.Set(size);
}

FailingAllocation::~FailingAllocation() { failingSize.Set(previous_); }

long FailingAllocation::Refused() const { return static_cast<long>(refused.Get()) - start_; }

}  // namespace esktest
