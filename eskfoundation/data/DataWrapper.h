// Bytes taken over from an allocator and handed back to it when the last reference goes; the
// carrier of temporary memory owned by an autorelease pool.
#pragma once

#include <cstdint>

#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskData.h"

namespace eskfoundation::base {
class IEskAllocator;
}

namespace eskfoundation::data {

class DataWrapper : public IEskData {
public:
    // A new wrapper (count 1) that owns `bytes`, which must come from `allocator`, and one
    // reference to `allocator`. A negative length raises EskIllegalArgument "length < 0", a
    // null `bytes` with a non-zero length or a null allocator EskNullPtr; the block then still
    // belongs to the caller.
    static Ref<DataWrapper> Create(const void* bytes, int64_t length,
                                   base::IEskAllocator* allocator);
    // The same, handed to the current autorelease pool and returned borrowed.
    static DataWrapper* CreateAutoreleased(const void* bytes, int64_t length,
                                           base::IEskAllocator* allocator);

    // Frees the block through the allocator, then releases the allocator.
    ~DataWrapper() override;

    // Equal to any IEskData with the same bytes; a non-data object is unequal without raising.
    bool Equals(const IEskType* other) const override;
    // The ELF hash of the first 16 bytes at most.
    uint32_t Hash() const override;
    // "<class address> { length = n, bytes = 0x...}", at most 24 bytes shown.
    void Describe(IEskStringAppender* appender) const override;
    DataWrapper* Clone() const override;
    // The wrapper never writes the bytes; whoever obtained the block may still fill it (temporary
    // memory is filled right after creation, through the pointer AllocateTemporary returns).
    const uint8_t* Bytes() const override { return bytes_; }
    uint64_t Length() const override { return length_; }

private:
    DataWrapper(uint8_t* bytes, uint64_t length, base::IEskAllocator* allocator)
        : allocator_(allocator), length_(length), bytes_(bytes) {}

    base::IEskAllocator* allocator_;
    uint64_t length_;
    uint8_t* bytes_;
};

}  // namespace eskfoundation::data
