/*
 * Checks how heap blocks are handed out, resized, given back and refused, both through the Malloc
 * object and through the free functions. A table of function pointers lets one test body run over
 * both entry points, so the two cannot drift apart unnoticed. Out-of-memory cases ask for a size
 * no heap can give and expect a raised EskOutOfMemory. The later tests tie temporary blocks to an
 * autorelease pool: small allocators passed to AllocateTemporary record what comes back to them,
 * and the tests read those records after the pool is popped or the call has failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"

// Heap exhaustion is simulated with sizes no heap can give; the sanitizers must then return
// null as the plain runtime does instead of stopping the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// Each sanitizer runtime looks up its own hook by this exact unmangled name at startup, hence the
// C linkage and a second function with the same option.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

using eskfoundation::IEskType;
using eskfoundation::kImmortalCount;
using eskfoundation::Ref;
using eskfoundation::Release;
using eskfoundation::Retain;
using eskfoundation::base::AllocateTemporary;
using eskfoundation::base::AutoReleasePool;
using eskfoundation::base::AutoReleaseScope;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::EskOutOfMemory;
using eskfoundation::base::IEskAllocator;
using eskfoundation::base::IEskAutoReleasePool;
using eskfoundation::base::Malloc;
using eskfoundation::base::MemAllocate;
using eskfoundation::base::MemFree;
using eskfoundation::base::MemReallocate;

namespace {

// Half of the size_t range is the largest value that still reads as non-negative when taken as
// signed, so the request fails for want of memory and not because its length looks negative.
constexpr size_t kImpossible = std::numeric_limits<size_t>::max() / 2;

// Narrows each UTF-16 unit to one char, so the result is faithful for ASCII text such as the
// messages and descriptions compared here.
std::string Text(const eskfoundation::data::IEskString* string) {
    std::string text;
    for (int32_t i = 0; i < string->Length(); ++i) {
        text.push_back(static_cast<char>(string->CharAt(i)));
    }
    return text;
}

// Reads the block byte by byte; a size of 0 gives true without touching the pointer.
bool AllZero(const void* block, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Fails the test when the call returns normally or when the message differs. An exception of
// another type is not caught here; it leaves the helper and gtest reports it as a failure of the
// running test.
template <class F>
void ExpectOutOfMemory(F call) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const EskOutOfMemory& exception) {
        EXPECT_EQ(Text(exception.Message()), "Out of memory");
    }
}

// The allocator's operations and the free functions follow the same rules; each row runs one
// of them.
struct Operations {
    const char* name;
    void* (*allocate)(size_t);
    void* (*reallocate)(void*, size_t);
    void (*free)(void*);
};

// The captureless lambdas convert to plain function pointers, which lets the member calls sit in
// the same table as the free functions. Instance() is called inside them, so building the table
// does not touch the Malloc object.
const Operations kOperations[] = {
    {"Malloc", [](size_t size) { return Malloc::Instance()->Allocate(size); },
     [](void* block, size_t size) { return Malloc::Instance()->Reallocate(block, size); },
     [](void* block) { Malloc::Instance()->Free(block); }},
    {"free functions", &MemAllocate, &MemReallocate, &MemFree},
};

TEST(MallocTest, AllocateGivesZeroFilledBlocks) {
    for (const Operations& ops : kOperations) {
        SCOPED_TRACE(ops.name);
        void* block = ops.allocate(4096);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, 4096));
        ops.free(block);
        // The result goes straight to free because it may be null or a real block; the test
        // accepts both.
        ops.free(ops.allocate(0));  // size 0 never raises
        ops.free(nullptr);
    }
}

TEST(MallocTest, ReallocateKeepsContentsAndFreesAtZero) {
    for (const Operations& ops : kOperations) {
        SCOPED_TRACE(ops.name);
        auto* block = static_cast<char*>(ops.reallocate(nullptr, 8));
        ASSERT_NE(block, nullptr) << "a null block makes it an allocation";
        std::memcpy(block, "abcdefgh", 8);
        // Growing from 8 to 100000 bytes may move the block, so the old pointer is replaced by the
        // result. The comparison below covers the 8 bytes written before; the added tail is not
        // examined.
        block = static_cast<char*>(ops.reallocate(block, 100000));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::memcmp(block, "abcdefgh", 8), 0);
        // From here on `block` dangles, which is why no free call follows.
        EXPECT_EQ(ops.reallocate(block, 0), nullptr) << "a live block resized to 0 is freed";
        EXPECT_EQ(ops.reallocate(nullptr, 0), nullptr) << "nothing to free, nothing raised";
    }
}

TEST(MallocTest, ExhaustedHeapRaisesOutOfMemory) {
    for (const Operations& ops : kOperations) {
        SCOPED_TRACE(ops.name);
        ExpectOutOfMemory([&] { ops.allocate(kImpossible); });
        ExpectOutOfMemory([&] { ops.reallocate(nullptr, kImpossible); });

        auto* block = static_cast<char*>(ops.allocate(16));
        // Five bytes copy the terminator as well, so the later string comparison does not depend
        // on the block having been zeroed.
        std::memcpy(block, "keep", 5);
        // A call that raises returns no pointer, so `block` keeps the old address. The caller
        // still owns it and must free it, as the end of the loop does.
        ExpectOutOfMemory([&] { ops.reallocate(block, kImpossible); });
        EXPECT_STREQ(block, "keep") << "the old block stays the caller's, unchanged";
        ops.free(block);
    }
}

TEST(MallocTest, PlainObjectAllocationRaisesOutOfMemory) {
    // The allocation function of every counted class.
    ExpectOutOfMemory([] {
        // The delete below is reached only if the allocation unexpectedly succeeds; it then gives
        // the storage back before the helper reports the missing exception.
        void* storage = eskfoundation::base::EskMemory::operator new(kImpossible);
        eskfoundation::base::EskMemory::operator delete(storage);
    });
}

TEST(MallocTest, InstanceIsOneImmortalObject) {
    Malloc* first = Malloc::Instance();
    EXPECT_EQ(Malloc::Instance(), first);
    EXPECT_EQ(first->RefCount(), kImmortalCount);
    // One Retain against two Releases would cost an ordinary object a reference. An immortal count
    // ignores all three calls and reads kImmortalCount before and after.
    Retain(first);
    Release(first);
    Release(first);
    EXPECT_EQ(first->RefCount(), kImmortalCount);

    eskfoundation::impl::UTF16BuilderT<255> builder;
    first->Describe(&builder);
    // The address is written as sixteen upper-case hex digits with leading zeros. With the class
    // name, brackets and terminator the text takes 49 bytes, which fits this buffer.
    char expected[64];
    std::snprintf(expected, sizeof expected, "<eskfoundation::base::Malloc 0X%016llX>",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first)));
    EXPECT_EQ(Text(builder.ToString().Get()), expected);
}

TEST(MallocTest, InstanceIsMadeOnceUnderRacingThreads) {
    // The vector has its final size before the threads start, so the references they hold stay
    // valid. Each thread writes its own slot and needs no lock, and the joins come before the
    // slots are read.
    std::vector<Malloc*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = Malloc::Instance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (Malloc* instance : seen) {
        EXPECT_EQ(instance, Malloc::Instance());
    }
}

// Records what reaches the heap through it, so that a test sees when temporary blocks go back.
class CountingAllocator final : public IEskAllocator {
public:
    void* Allocate(size_t size) override {
        // Counted before the request is passed on, so a request that raises is counted too.
        ++allocations;
        return MemAllocate(size);
    }
    void Free(void* block) override {
        // A null block frees nothing, so it is left out and `frees` can be matched against
        // `allocations`.
        if (block != nullptr) {
            ++frees;
        }
        MemFree(block);
    }
    void* Reallocate(void* block, size_t size) override { return MemReallocate(block, size); }

    int allocations = 0;
    int frees = 0;
};

TEST(MallocTest, TemporaryBlocksLiveUntilThePoolPops) {
    // This Ref outlives the Pop, so the counters can still be read after the wrappers have gone.
    Ref<CountingAllocator> allocator(new CountingAllocator());
    IEskAutoReleasePool* pool = AutoReleasePool::Push();
    auto* first = static_cast<unsigned char*>(AllocateTemporary(64, allocator.Get()));
    auto* second = static_cast<unsigned char*>(AllocateTemporary(64, allocator.Get()));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(AllZero(first, 64));
    EXPECT_TRUE(AllZero(second, 64));
    std::memset(first, 0xAB, 64);  // both stay writable until the pool pops
    std::memset(second, 0xCD, 64);
    EXPECT_EQ(allocator->allocations, 2);
    EXPECT_EQ(allocator->frees, 0);
    // One reference belongs to the Ref and one to each of the two wrappers, giving 3. Popping the
    // pool destroys the wrappers, which give both blocks back and drop the count to 1.
    EXPECT_EQ(allocator->RefCount(), 3) << "each block's wrapper holds the allocator";
    pool->Pop();
    EXPECT_EQ(allocator->frees, 2);
    EXPECT_EQ(allocator->RefCount(), 1);
}

TEST(MallocTest, TemporaryBlockFromTheDefaultAllocator) {
    AutoReleaseScope scope(AutoReleasePool::Push());
    void* block = AllocateTemporary(32, Malloc::Instance());
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllZero(block, 32));
}

// Hands out one fixed block for any size, so that a size the wrapper refuses can reach it.
class FixedAllocator final : public IEskAllocator {
public:
    void* Allocate(size_t) override { return block; }
    // The block is a member array and not heap memory, so its address is just noted here and never
    // passed to a real free.
    void Free(void* freed) override { this->freed = freed; }
    void* Reallocate(void* old, size_t) override { return old; }

    unsigned char block[16] = {};
    void* freed = nullptr;
};

TEST(MallocTest, TemporaryBlockGoesBackWhenItsWrapperCannotBeMade) {
    AutoReleaseScope scope(AutoReleasePool::Push());
    Ref<FixedAllocator> allocator(new FixedAllocator());
    // A size beyond the signed 64-bit range is a negative length for the wrapper.
    try {
        // The largest 64-bit size_t is -1 once read as signed. The allocator has already handed
        // out its block when the wrapper rejects that length, so AllocateTemporary has to return
        // it itself; the check after the handler compares the pointer that arrived in Free.
        AllocateTemporary(std::numeric_limits<size_t>::max(), allocator.Get());
        ADD_FAILURE() << "no exception";
    } catch (const eskfoundation::base::EskIllegalArgument& exception) {
        EXPECT_EQ(Text(exception.Message()), "length < 0");
    }
    EXPECT_EQ(allocator->freed, allocator->block) << "the block is not lost";
}

TEST(MallocTest, TemporaryWithoutAllocatorRaisesNullPtr) {
    AutoReleaseScope scope(AutoReleasePool::Push());
    // The size is valid, so the exception must come from the missing allocator.
    EXPECT_THROW(AllocateTemporary(8, nullptr), EskNullPtr);
}

}  // namespace
