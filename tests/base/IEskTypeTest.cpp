/*
 * Tests the life of counted objects: the count itself, the immortal form built in static storage,
 * the default Equals, Hash and Describe, and the owning pointer Ref. Probe objects report their
 * destruction to an EventLog, so a test can tell when an object ended as well as what its count
 * was. Several tests interleave static placements, by nesting, across threads or with a failing
 * argument, to show that the immortal mark reaches the object it was meant for and no other. The
 * final test runs in child processes, since an exception leaving a destructor under Release ends
 * the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Probe.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "tests/util/ChildOutput.h"

using eskfoundation::AutoRelease;
using eskfoundation::IEskType;
using eskfoundation::kImmortalCount;
using eskfoundation::Ref;
using eskfoundation::Release;
using eskfoundation::Retain;
using eskfoundation::StaticTag;
using esktest::EventLog;
using esktest::Probe;

namespace esktest {

// Overrides nothing, so the tests see the behaviour that IEskType itself supplies.
class Plain : public IEskType {};

// Throws from its destructor in one of three ways, to reach each arm of Release's guard.
class Thrower : public IEskType {
public:
    explicit Thrower(int how) : how_(how) {}
    // Without noexcept(false) a throw from here could end in std::terminate before Release had a
    // chance to catch it.
    ~Thrower() noexcept(false) override {
        if (how_ == 0) {
            eskfoundation::base::RaiseIllegalState("destructor failed");
        }
        if (how_ == 1) {
            throw std::runtime_error("standard failure");
        }
        // An int shares no base with the exception classes, so only a catch-all handler can take
        // it.
        throw 42;
    }

private:
    int how_;
};

}  // namespace esktest

namespace {

std::string Describe(const IEskType* object) {
    eskfoundation::impl::UTF16BuilderT<255> builder;
    object->Describe(&builder);
    std::string text;
    // Held in a Ref so that the string lives until its characters have been copied out, and is
    // released on return.
    Ref<eskfoundation::data::UTF16String> string = builder.ToString();
    for (int32_t i = 0; i < string->Length(); ++i) {
        text.push_back(static_cast<char>(string->CharAt(i)));
    }
    return text;
}

// Builds the address as the default Describe is expected to print it: 0X and sixteen upper-case
// digits, padded with zeros. The address 0x1234 becomes 0X0000000000001234, 18 characters, which
// fits the buffer with its terminator.
std::string HexAddress(const void* address) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0X%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return buffer;
}

// No scope is opened here, so AutoRelease has to cope with null without one from the test.
TEST(IEskTypeTest, NullIsIgnoredByRetainReleaseAndAutoRelease) {
    IEskType* none = nullptr;
    EXPECT_EQ(Retain(none), nullptr);
    EXPECT_EQ(AutoRelease(none), nullptr);
    Release(none);
}

TEST(IEskTypeTest, CountsOwnersAndDestroysAtZero) {
    EventLog log;
    auto* probe = new Probe(&log, "p");
    EXPECT_EQ(probe->RefCount(), 1) << "a new object has one owner";
    EXPECT_EQ(Retain(probe), probe);
    EXPECT_EQ(probe->RefCount(), 2);
    Release(probe);
    EXPECT_EQ(probe->RefCount(), 1);
    EXPECT_TRUE(log.Take().empty()) << "still owned";
    Release(probe);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~p"});
}

// Eight threads each make 10000 pairs of Retain and Release. The test's own reference keeps the
// count at 1 or more throughout, so no thread can destroy the object, and a lost update would show
// as a final count other than 1.
TEST(IEskTypeTest, CountsAreAtomicAcrossThreads) {
    EventLog log;
    auto* probe = new Probe(&log, "shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([probe] {
            for (int i = 0; i < 10000; ++i) {
                Retain(probe);
                Release(probe);
            }
        });
    }
    // The count is read only after every thread has finished; before that it could be caught in
    // the middle of a pair.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(probe->RefCount(), 1) << "no increment or decrement was lost";
    EXPECT_TRUE(log.Take().empty());
    Release(probe);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~shared"});
}

TEST(IEskTypeTest, StaticFormIsImmortal) {
    EventLog log;
    // The storage is static because the object in it is never destroyed and has to keep valid
    // memory.
    alignas(Probe) static unsigned char storage[sizeof(Probe)];
    auto* probe = new (storage, StaticTag{}) Probe(&log, "static");
    EXPECT_EQ(probe->RefCount(), kImmortalCount);
    EXPECT_TRUE(probe->IsImmortal());
    // Each round releases once more than it retains. A counted object would go 1, 2, 1, 0 and be
    // destroyed in the first round.
    for (int i = 0; i < 5; ++i) {
        Retain(probe);
        Release(probe);
        Release(probe);
    }
    {
        // The scope closes at the end of this block, so the count is read again after the pool is
        // done with the object.
        eskfoundation::base::AutoReleaseScope scope(eskfoundation::base::AutoReleasePool::Push());
        EXPECT_EQ(AutoRelease(probe), probe);
    }
    EXPECT_EQ(probe->RefCount(), kImmortalCount);
    EXPECT_TRUE(log.Take().empty()) << "an immortal object is never destroyed";
}

// Placement without the StaticTag gives an ordinary count. The memory is on the stack, so the
// object is ended by a direct destructor call and not by releasing its last reference.
TEST(IEskTypeTest, PlacementFormStartsCounted) {
    alignas(esktest::Plain) unsigned char storage[sizeof(esktest::Plain)];
    auto* object = new (storage) esktest::Plain();
    EXPECT_EQ(object->RefCount(), 1);
    object->~Plain();
}

TEST(IEskTypeTest, StaticMarkStaysWithItsOwnObject) {
    // An object built while the arguments of a static placement are evaluated is an ordinary
    // heap object; only the one built in the static storage becomes immortal.
    EventLog log;
    alignas(Probe) static unsigned char storage[sizeof(Probe)];
    Probe* inner = nullptr;
    // Runs after the placement operator new for outer but before outer's constructor, so inner is
    // constructed while the static mark is still pending.
    auto make = [&] {
        inner = new Probe(&log, "inner");
        return std::string("outer");
    };
    auto* outer = new (storage, StaticTag{}) Probe(&log, make());
    EXPECT_EQ(outer->RefCount(), kImmortalCount);
    EXPECT_EQ(inner->RefCount(), 1);
    Release(inner);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~inner"});
}

// Holds a counted object it was given; built in static storage, like a singleton that is handed
// another singleton when it is made.
class Holder : public IEskType {
public:
    explicit Holder(IEskType* held) : held_(held) {}
    IEskType* Held() const { return held_; }

private:
    // A borrowed pointer: Holder neither retains nor releases it, so the held object has to
    // outlive its use, as an immortal one does.
    IEskType* held_;
};

TEST(IEskTypeTest, StaticPlacementInsideTheArgumentsOfAnother) {
    alignas(Holder) static unsigned char outerStorage[sizeof(Holder)];
    alignas(esktest::Plain) static unsigned char innerStorage[sizeof(esktest::Plain)];
    // Two marks are pending at once here: outer storage is marked, then inner storage, then the
    // inner object is constructed and at last the outer one. Keeping just the latest mark would
    // leave the outer object counted.
    auto* outer =
        new (outerStorage, StaticTag{}) Holder(new (innerStorage, StaticTag{}) esktest::Plain());
    EXPECT_EQ(outer->Held()->RefCount(), kImmortalCount);
    EXPECT_EQ(outer->RefCount(), kImmortalCount) << "the inner placement left the outer mark";

    Ref<esktest::Plain> later(new esktest::Plain());
    EXPECT_EQ(later->RefCount(), 1) << "no mark is left behind";
}

TEST(IEskTypeTest, StaticPlacementsOfTwoThreadsStayApart) {
    // The first thread's placement stays pending (its arguments wait) while the second thread
    // makes a static placement of its own and an ordinary object.
    EventLog log;
    alignas(Probe) static unsigned char firstStorage[sizeof(Probe)];
    alignas(Probe) static unsigned char secondStorage[sizeof(Probe)];
    // The two promises force the order: the first thread reaches its arguments, the second does
    // all its work, then the first goes on to construct its object.
    std::promise<void> firstPending;
    std::promise<void> secondDone;
    Probe* first = nullptr;
    std::thread firstThread([&] {
        auto waitForTheOther = [&] {
            firstPending.set_value();
            secondDone.get_future().wait();
            return std::string("first");
        };
        first = new (firstStorage, StaticTag{}) Probe(&log, waitForTheOther());
    });
    // Without this wait the second thread might finish before the first placement had begun, and
    // the two would not overlap.
    firstPending.get_future().wait();
    Probe* second = nullptr;
    Probe* ordinary = nullptr;
    std::thread secondThread([&] {
        second = new (secondStorage, StaticTag{}) Probe(&log, "second");
        ordinary = new Probe(&log, "ordinary");
        // Set after both objects exist, so the first thread's mark stays pending through the
        // static and the ordinary construction.
        secondDone.set_value();
    });
    // Both joins must come before the checks, which read pointers written by the threads.
    secondThread.join();
    firstThread.join();
    EXPECT_EQ(first->RefCount(), kImmortalCount) << "its mark waited for it";
    EXPECT_EQ(second->RefCount(), kImmortalCount);
    EXPECT_EQ(ordinary->RefCount(), 1);
    Release(ordinary);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~ordinary"});
}

TEST(IEskTypeTest, StaticPlacementThatRaisesLeavesNoMark) {
    // Sized for Thrower, which adds an int to IEskType, so the Plain built here afterwards fits as
    // well.
    alignas(esktest::Thrower) static unsigned char failed[sizeof(esktest::Thrower)];
    auto raise = []() -> int { throw std::runtime_error("argument failed"); };
    // The argument throws after the placement operator new has run, so neither the constructor nor
    // the throwing destructor of Thrower is reached.
    EXPECT_THROW(new (failed, StaticTag{}) esktest::Thrower(raise()), std::runtime_error);
    // The same storage used again with the counted placement form starts at 1.
    auto* reused = new (failed) esktest::Plain();
    EXPECT_EQ(reused->RefCount(), 1);
    reused->~Plain();
}

TEST(IEskTypeTest, DefaultEqualsIsIdentity) {
    Ref<esktest::Plain> a(new esktest::Plain());
    Ref<esktest::Plain> b(new esktest::Plain());
    EXPECT_TRUE(a->Equals(a.Get()));
    EXPECT_FALSE(a->Equals(b.Get())) << "distinct objects of one class";
    EXPECT_FALSE(a->Equals(nullptr));
}

TEST(IEskTypeTest, DefaultHashFoldsTheAddress) {
    Ref<esktest::Plain> a(new esktest::Plain());
    const uint64_t address = reinterpret_cast<uintptr_t>(a.Get());
    // The upper half of the address is XORed into the lower: 0x00007FF612345678 gives 0x00007FF6 ^
    // 0x12345678 = 0x1234298E.
    EXPECT_EQ(a->Hash(), static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address));

    // An object whose address fits in 32 bits hashes to its address.
    alignas(esktest::Plain) static unsigned char storage[sizeof(esktest::Plain)];
    auto* low = new (storage) esktest::Plain();
    const uint64_t lowAddress = reinterpret_cast<uintptr_t>(low);
    // Where static storage lands depends on the platform and the build, so the check applies only
    // when the upper half is zero and the XOR changes nothing.
    if (lowAddress >> 32 == 0) {
        EXPECT_EQ(low->Hash(), static_cast<uint32_t>(lowAddress));
    }
    low->~Plain();
}

TEST(IEskTypeTest, DefaultDescribeIsClassAndAddress) {
    Ref<esktest::Plain> a(new esktest::Plain());
    EXPECT_EQ(Describe(a.Get()), "<esktest::Plain " + HexAddress(a.Get()) + ">");
}

// Follows one object through each way of passing ownership. The block ends with a single reference
// left, and its release must destroy the probe.
TEST(IEskTypeTest, RefAdoptsDetachesCopiesAndMoves) {
    EventLog log;
    auto* probe = new Probe(&log, "p");
    {
        Ref<Probe> first(probe);
        EXPECT_EQ(probe->RefCount(), 1) << "adopting takes no reference";
        Ref<Probe> copy = first;
        EXPECT_EQ(probe->RefCount(), 2) << "a copy retains";
        Ref<Probe> moved = std::move(copy);
        EXPECT_EQ(probe->RefCount(), 2) << "a move transfers";
        EXPECT_FALSE(copy);
        // The reference moves into a Ref of the base class, so widened is now the owner and moved
        // no longer is.
        Ref<IEskType> widened = std::move(moved);
        EXPECT_EQ(widened.Get(), probe);
        EXPECT_EQ(first.Detach(), probe);
        EXPECT_FALSE(first);
        EXPECT_EQ(probe->RefCount(), 2) << "detach hands the reference on";
        // Gives back the reference that Detach handed over. That leaves the one in widened, which
        // goes at the end of the block and brings the count to 0.
        Release(probe);
    }
    EXPECT_EQ(log.Take(), std::vector<std::string>{"~p"});
}

// The number how selects the arm of Thrower's destructor; pattern is what the child's output must
// contain.
struct FatalCase {
    int how;
    const char* pattern;
    const char* why;
};

TEST(IEskTypeDeathTest, DestructorThatRaisesEndsTheProcess) {
    // Each child starts the program again and runs the loop up to its own row, so row.how has the
    // right value there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase cases[] = {
        {0, "Fatal error in eskfoundation::IEskType::Release\r?\n[^\n]*: destructor failed",
         "a library exception shows its message"},
        {1, "Fatal error in eskfoundation::IEskType::Release\r?\n[^\n]* - standard failure",
         "a standard exception shows its what() text"},
        {2, "Fatal error in eskfoundation::IEskType::Release", "anything else shows the label"},
    };
    for (const FatalCase& row : cases) {
        SCOPED_TRACE(row.why);
        // The new Thrower starts with one owner, so this single Release runs its destructor. The
        // patterns allow \r before the line end, and the last row expects the label alone because
        // an int carries no text.
        EXPECT_DEATH(
            {
                eskfoundation::base::AutoReleaseScope scope(
                    eskfoundation::base::AutoReleasePool::Push());
                Release(new esktest::Thrower(row.how));
            },
            esktest::ContainsPattern(row.pattern));
    }
}

}  // namespace
