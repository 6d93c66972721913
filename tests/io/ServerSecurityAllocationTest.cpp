// Windows only: the server's security put together while the C++ heap fails. The build wraps the
// global operator new at link time, so that a test can make the next allocation throw; what the
// system allocated for the caller before it (the text of a SID) must be freed all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "HeapBytes.h"
#include "eskfoundation/io/ServerSecurity.h"

extern "C" void* __real__Znwy(size_t size);

namespace {

std::atomic<bool> failNextAllocation{false};

}  // namespace

extern "C" void* __wrap__Znwy(size_t size) {
    if (failNextAllocation.exchange(false)) {
        throw std::bad_alloc();
    }
    return __real__Znwy(size);
}

namespace {

using eskfoundation::io::ServerAccess;
using eskfoundation::io::ServerSecurity;

// The first allocation of the default security is the copy of the server's own SID text, which
// the system has just allocated.
TEST(ServerSecurityAllocationTest, AFailedCopyOfTheSidTextFreesWhatTheSystemAllocated) {
    constexpr int kAttempts = 200;
    const ServerAccess access;
    // The first use loads what the account calls keep for the process.
    { ServerSecurity warmUp(access); }
    const int64_t before = esktest::BusyHeapBytes();
    for (int i = 0; i < kAttempts; ++i) {
        failNextAllocation.store(true);
        EXPECT_THROW(ServerSecurity security(access), std::bad_alloc);
    }
    failNextAllocation.store(false);
    // A SID text left behind by each attempt (some 40 characters) would add up to far more.
    EXPECT_LT(esktest::BusyHeapBytes() - before, kAttempts * 16);
}

}  // namespace
