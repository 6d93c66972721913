#include "eskfoundation/base/Malloc.h"

#include <cstdint>
#include <cstdlib>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/DataWrapper.h"

namespace eskfoundation::base {

void* MemAllocate(size_t size) {
    void* block = std::calloc(size, 1);
    if (block == nullptr && size != 0) {
        RaiseOutOfMemory();
    }
    return block;
}

void* MemReallocate(void* block, size_t size) {
    if (size == 0) {
        // realloc to 0 is implementation-defined; freeing is what callers rely on, and a null
        // block has nothing to free.
        std::free(block);
        return nullptr;
    }
    void* resized = std::realloc(block, size);
    if (resized == nullptr) {
        RaiseOutOfMemory();
    }
    return resized;
}

void MemFree(void* block) { std::free(block); }

Malloc* Malloc::Instance() {
    alignas(Malloc) static unsigned char storage[sizeof(Malloc)];
    // A function-local static is initialised exactly once, even when threads race to it.
    static Malloc* const instance = new (storage, StaticTag{}) Malloc();
    return instance;
}

void* Malloc::Allocate(size_t size) { return MemAllocate(size); }

void Malloc::Free(void* block) { MemFree(block); }

void* Malloc::Reallocate(void* block, size_t size) { return MemReallocate(block, size); }

void* AllocateTemporary(size_t size, IEskAllocator* allocator) {
    if (allocator == nullptr) {
        RaiseNullPtr();
    }
    void* block = allocator->Allocate(size);
    data::DataWrapper* wrapper;
    try {
        wrapper =
            data::DataWrapper::CreateAutoreleased(block, static_cast<int64_t>(size), allocator);
    } catch (...) {
        // Nobody else knows the block: give it back rather than lose it.
        allocator->Free(block);
        throw;
    }
    return const_cast<uint8_t*>(wrapper->Bytes());
}

}  // namespace eskfoundation::base
