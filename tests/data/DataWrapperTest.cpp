/*
 * Checks that a data object made over a raw memory block owns that block and a reference to the
 * allocator it came from. A recording allocator notes each block given back, so the tests can tell
 * when a wrapper dies and what happens if the free itself raises. The remaining tests build
 * wrappers from byte vectors and compare hash, equality and description with expected values. The
 * expected dumps are put together by helpers here from the same bytes. The fixture surrounds each
 * test with an autorelease pool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/DataWrapper.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "tests/data/StringTestSupport.h"

using eskfoundation::Ref;
using eskfoundation::base::EskIllegalArgument;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::IEskAllocator;
using eskfoundation::base::Malloc;
using eskfoundation::data::DataWrapper;
using esktest::ExpectRaise;
using esktest::Text;

namespace {

// Records what the wrapper gives back, and can refuse it.
class RecordingAllocator : public IEskAllocator {
public:
    static Ref<RecordingAllocator> Create() {
        return Ref<RecordingAllocator>(new RecordingAllocator);
    }
    void* Allocate(size_t size) override { return Malloc::Instance()->Allocate(size); }
    // The pointer is noted and the block really freed before the refusal is raised, so a test of
    // the failing path loses no memory and can still see that Free was called.
    void Free(void* block) override {
        freed.push_back(block);
        Malloc::Instance()->Free(block);
        if (failFree) eskfoundation::base::RaiseIllegalArgument("free refused");
    }
    void* Reallocate(void* block, size_t size) override {
        return Malloc::Instance()->Reallocate(block, size);
    }

    std::vector<void*> freed;
    bool failFree = false;
};

std::string Description(const DataWrapper* data) {
    eskfoundation::impl::UTF16Builder builder(0);
    data->Describe(&builder);
    return Text(builder.ToString().Get());
}

// What the default description of `object` reads: its class and its address.
std::string Head(const void* object) {
    // Two characters of prefix, sixteen digits and the terminator need 19 bytes.
    char address[32];
    std::snprintf(address, sizeof(address), "0X%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
    return std::string("<eskfoundation::data::DataWrapper ") + address + ">";
}

// Ownership of the copied block passes to the wrapper, which gives it back to the same Malloc
// object it came from. The caller's vector may change or die afterwards.
Ref<DataWrapper> WrapCopy(const std::vector<uint8_t>& bytes) {
    void* block = Malloc::Instance()->Allocate(bytes.size());
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return DataWrapper::Create(block, static_cast<int64_t>(bytes.size()), Malloc::Instance());
}

// Byte i holds i, so a byte's value tells its position in a dump. Values would wrap after 255,
// which no length used here reaches.
std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Takes the half-open range from `from` up to but not including `to`, two lower-case digits for
// each byte.
std::string Hex(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    std::string text;
    char two[3];
    for (size_t i = from; i < to; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        text += two;
    }
    return text;
}

class DataWrapperTest : public esktest::PoolTest {};

TEST_F(DataWrapperTest, CreateTakesOverTheBlockAndTheAllocator) {
    Ref<RecordingAllocator> allocator = RecordingAllocator::Create();
    void* block = allocator->Allocate(8);
    {
        // The inner braces end the wrapper's life while the allocator is still at hand. The
        // allocator's count goes 1, 2, 1, and the freed list stays empty until the closing brace.
        Ref<DataWrapper> data = DataWrapper::Create(block, 8, allocator.Get());
        EXPECT_EQ(data->RefCount(), 1);
        EXPECT_EQ(allocator->RefCount(), 2);
        EXPECT_EQ(data->Bytes(), block);
        EXPECT_EQ(data->Length(), 8u);
        EXPECT_TRUE(allocator->freed.empty());
    }
    ASSERT_EQ(allocator->freed.size(), 1u);
    EXPECT_EQ(allocator->freed[0], block);
    EXPECT_EQ(allocator->RefCount(), 1);
}

TEST_F(DataWrapperTest, AllocatorIsReleasedWhenItsFreeRaises) {
    Ref<RecordingAllocator> allocator = RecordingAllocator::Create();
    allocator->failFree = true;
    // Detach takes the pointer out of the Ref so that no Release runs on its own; the test then
    // holds the single reference and deletes the object itself.
    DataWrapper* data = DataWrapper::Create(allocator->Allocate(4), 4, allocator.Get()).Detach();
    EXPECT_EQ(allocator->RefCount(), 2);
    // Destroy directly: Release would turn the escaping exception into a fatal report.
    EXPECT_THROW(delete data, EskIllegalArgument);
    EXPECT_EQ(allocator->freed.size(), 1u);
    // The wrapper's hold on the allocator has to end even though its destructor is left by an
    // exception; otherwise this count would stay at 2.
    EXPECT_EQ(allocator->RefCount(), 1);
}

TEST_F(DataWrapperTest, CreateChecksItsArguments) {
    // This byte lives on the stack, so a rejected Create must not take it over: handing it to
    // Malloc to free would corrupt the heap.
    uint8_t byte = 0;
    ExpectRaise<EskIllegalArgument>([&] { DataWrapper::Create(&byte, -1, Malloc::Instance()); },
                                    "length < 0");
    ExpectRaise<EskNullPtr>([&] { DataWrapper::Create(nullptr, 3, Malloc::Instance()); }, "");
    ExpectRaise<EskNullPtr>([&] { DataWrapper::Create(&byte, 1, nullptr); }, "");
    // Null is accepted when the length is 0, since there is nothing to point at.
    Ref<DataWrapper> empty = DataWrapper::Create(nullptr, 0, Malloc::Instance());
    EXPECT_EQ(empty->Length(), 0u);
}

TEST_F(DataWrapperTest, CreateAutoreleasedIsPooled) {
    Ref<RecordingAllocator> allocator = RecordingAllocator::Create();
    eskfoundation::base::IEskAutoReleasePool* inner = eskfoundation::base::AutoReleasePool::Push();
    void* block = allocator->Allocate(2);
    DataWrapper* data = DataWrapper::CreateAutoreleased(block, 2, allocator.Get());
    // The single reference is the pool's. After the Pop below `data` dangles, so from there on the
    // test reads just the allocator's record.
    EXPECT_EQ(data->RefCount(), 1);
    EXPECT_TRUE(allocator->freed.empty());
    inner->Pop();
    ASSERT_EQ(allocator->freed.size(), 1u);
    EXPECT_EQ(allocator->freed[0], block);
}

TEST_F(DataWrapperTest, CloneSharesTheBytes) {
    Ref<DataWrapper> data = WrapCopy({1, 2, 3});
    // Clone returns a reference that the caller owns. The Ref adopts it, which makes two holders
    // of one object.
    Ref<DataWrapper> copy(data->Clone());
    EXPECT_EQ(copy.Get(), data.Get());
    EXPECT_EQ(data->RefCount(), 2);
}

TEST_F(DataWrapperTest, HashIsTheELFHashOfAtMostSixteenBytes) {
    // Each step shifts the hash left by 4 and adds a byte: for abc 97, then 97 * 16 + 98 = 1650,
    // then 1650 * 16 + 99 = 26499. Eight 0xFF bytes reach the top nibble at the sixth and the
    // seventh byte, where it is folded back and cleared. That leaves 0xFF, and the eighth byte
    // gives 0xFF0 + 0xFF = 0x10EF.
    const struct {
        std::vector<uint8_t> bytes;
        uint32_t hash;
        const char* why;
    } rows[] = {
        {{}, 0, "empty"},
        {{'a', 'b', 'c'}, 26499, "abc"},
        {{'a'}, 97, "one byte"},
        {std::vector<uint8_t>(8, 0xFF), 0x10EF, "the top nibble is folded back twice"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(WrapCopy(row.bytes)->Hash(), row.hash);
    }
}

TEST_F(DataWrapperTest, HashIgnoresBytesAfterTheSixteenth) {
    std::vector<uint8_t> a = Counting(20), b = a;
    // Index 16 is the first byte the hash skips; index 15, changed further down, is the last one
    // it reads. Equal hashes therefore do not prove equal data, and Equals still has to compare
    // the bytes.
    b[16] = 0xAA;
    Ref<DataWrapper> da = WrapCopy(a), db = WrapCopy(b);
    EXPECT_EQ(da->Hash(), db->Hash());
    EXPECT_FALSE(da->Equals(db.Get()));
    b = a;
    b[15] = 0xAA;
    EXPECT_NE(WrapCopy(b)->Hash(), da->Hash());
}

TEST_F(DataWrapperTest, Equals) {
    Ref<DataWrapper> abc = WrapCopy({'a', 'b', 'c'});
    EXPECT_TRUE(abc->Equals(abc.Get()));
    EXPECT_TRUE(abc->Equals(WrapCopy({'a', 'b', 'c'}).Get()));
    EXPECT_FALSE(abc->Equals(WrapCopy({'a', 'b'}).Get()));
    EXPECT_FALSE(abc->Equals(WrapCopy({'a', 'b', 'd'}).Get()));
    EXPECT_FALSE(abc->Equals(nullptr));
    uint16_t units[3] = {'a', 'b', 'c'};
    Ref<eskfoundation::data::UTF16String> text = eskfoundation::data::UTF16String::Create(units, 3);
    EXPECT_FALSE(abc->Equals(text.Get())) << "a string is no IEskData";
    // This wrapper has a null block, the one it is compared with a block from a zero-byte
    // allocation; at length 0 the pointers must not matter.
    Ref<DataWrapper> empty = DataWrapper::Create(nullptr, 0, Malloc::Instance());
    EXPECT_TRUE(empty->Equals(WrapCopy({}).Get()));
    EXPECT_EQ(empty->Hash(), 0u);
}

TEST_F(DataWrapperTest, Describe) {
    const struct {
        size_t length;
        const char* why;
    } rows[] = {
        {0, "nothing between the prefix and the brace"},
        {1, "one byte"},
        {23, "all bytes, no ellipsis"},
        {24, "all bytes, ellipsis after the sixteenth"},
        {25, "the seventeenth byte is left out"},
        {30, "first sixteen and last eight"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> bytes = Counting(row.length);
        Ref<DataWrapper> data = WrapCopy(bytes);
        std::string expected =
            Head(data.Get()) + " { length = " + std::to_string(row.length) + ", bytes = 0x";
        // From 24 bytes on the dump is the first sixteen, an ellipsis and the last eight. At 24
        // the two parts meet and nothing is lost; at 25 the tail starts at index 17, so index 16
        // is dropped; at 30 it starts at index 22.
        if (row.length >= 24) {
            expected += Hex(bytes, 0, 16) + " ... " + Hex(bytes, row.length - 8, row.length);
        } else {
            expected += Hex(bytes, 0, row.length);
        }
        expected += "}";
        EXPECT_EQ(Description(data.Get()), expected);
    }
}

TEST_F(DataWrapperTest, DescribeOfThirtyBytesSpelledOut) {
    // The dump is fixed text here, so a mistake in Hex or in the range arithmetic above cannot
    // slip into the expected string. Bytes 16 to 21 are the ones left out.
    Ref<DataWrapper> data = WrapCopy(Counting(30));
    EXPECT_EQ(Description(data.Get()),
              Head(data.Get()) +
                  " { length = 30, bytes = 0x000102030405060708090a0b0c0d0e0f ... "
                  "161718191a1b1c1d}");
}

TEST_F(DataWrapperTest, DescribeOfAnEmptyWrapper) {
    Ref<DataWrapper> data = DataWrapper::Create(nullptr, 0, Malloc::Instance());
    EXPECT_EQ(Description(data.Get()), Head(data.Get()) + " { length = 0, bytes = 0x}");
}

}  // namespace
