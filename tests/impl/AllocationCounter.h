// Counts the heap allocations that the calling thread makes while a scope is open: the global
// operator new of this test binary and the C heap functions, which the build wraps
// (-Wl,--wrap=malloc,calloc,realloc) so that the library's own calls are seen too.
#pragma once

namespace esktest {

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Allocations since the scope opened.
    long Count() const;

private:
    long start_;
    bool wasCounting_;
};

}  // namespace esktest
