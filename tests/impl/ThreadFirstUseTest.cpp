// What a thread's first use of the library's guarded paths takes from the heap: only the object
// it makes. The per-thread state behind those paths (the capture guard, the static-placement
// marks) must not be heap-backed, as MinGW's emulated thread_local is, since these paths also run
// when the heap is exhausted.
#include <gtest/gtest.h>

#include <thread>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/util/BackTrace.h"
#include "tests/impl/AllocationCounter.h"

using eskfoundation::IEskType;
using eskfoundation::Ref;
using esktest::AllocationCount;

namespace {

class Counted : public IEskType {};

// Runs `body` on a thread of its own, so that every per-thread block is still to be made, and
// returns the allocations that the body made there.
template <class Body>
long AllocationsOnANewThread(Body body) {
    long count = -1;
    std::thread thread([&] {
        AllocationCount counter;
        body();
        count = counter.Count();
    });
    thread.join();
    return count;
}

TEST(ThreadFirstUseTest, FirstUseTakesOnlyTheObjectFromTheHeap) {
    const struct {
        void (*body)();
        const char* why;
    } rows[] = {
        {[] {
             Ref<eskfoundation::util::BackTrace> trace = eskfoundation::util::CaptureBackTrace(0);
             ASSERT_TRUE(trace);
         },
         "a back trace: the trace object, nothing for the capture guard"},
        {[] {
             Ref<Counted> object(new Counted());
             ASSERT_EQ(object->RefCount(), 1);
         },
         "a counted object: the object, nothing for the static-placement check"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(AllocationsOnANewThread(row.body), 1);
    }
}

}  // namespace
