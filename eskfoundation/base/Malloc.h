// The allocator on the runtime heap, one immortal instance for the process.
#pragma once

#include "eskfoundation/base/IEskAllocator.h"

namespace eskfoundation::base {

class Malloc final : public IEskAllocator {
public:
    // The process-wide instance: created in static storage on the first call (immortal, never
    // destroyed); borrowed.
    static Malloc* Instance();

    void* Allocate(size_t size) override;
    void Free(void* block) override;
    void* Reallocate(void* block, size_t size) override;
};

}  // namespace eskfoundation::base
