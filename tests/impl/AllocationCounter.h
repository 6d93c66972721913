// Counts the heap allocations that the calling thread makes while a scope is open: the C heap
// functions and the global operator new, which the build wraps (-Wl,--wrap) so that the
// library's own calls are seen too.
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
