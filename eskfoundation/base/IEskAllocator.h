// Raw memory blocks from the runtime heap: the allocator interface and the free functions with
// the same rules. An exhausted heap raises EskOutOfMemory "Out of memory".
#pragma once

#include <cstddef>

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::base {

class IEskAllocator : public IEskType {
public:
    // A zero-filled block. A null result for a non-zero size raises EskOutOfMemory; size 0 gives
    // whatever the heap gives, null included.
    virtual void* Allocate(size_t size) = 0;
    // Null is allowed and does nothing.
    virtual void Free(void* block) = 0;
    // A live block resized to 0 is freed and null returned. Otherwise realloc (null makes it a
    // plain allocation, not zero-filled); on failure EskOutOfMemory and the old block stays the
    // caller's, unchanged.
    virtual void* Reallocate(void* block, size_t size) = 0;
};

// As IEskAllocator::Allocate, Reallocate and Free, for callers that own their blocks directly.
void* MemAllocate(size_t size);
void* MemReallocate(void* block, size_t size);
void MemFree(void* block);

// `size` zero-filled bytes (for Malloc) owned by the calling thread's current autorelease pool:
// valid until that pool drains, never freed by the caller. A null allocator raises EskNullPtr.
// With no pool in place the block leaks (with the leak warning) but stays valid.
void* AllocateTemporary(size_t size, IEskAllocator* allocator);

}  // namespace eskfoundation::base
