// Makes the C heap refuse allocations of one size on the calling thread, to drive the paths
// that run out of memory. The suite links with malloc wrapped, so the library's allocations
// come through here too.
#pragma once

#include <cstddef>

namespace esktest {

// While it lives, malloc of exactly `size` bytes on this thread returns null.
class FailingAllocation {
public:
    explicit FailingAllocation(size_t size);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // How many allocations this object refused.
    long Refused() const;

private:
    size_t previous_;
    long start_;
};

}  // namespace esktest
