// The library's static initialisation, in one place so that its order is the order written
// here: the thread-local slot with the loading thread's record installed, then the platform
// literals. Its teardown runs in the reverse order, as the last of the library's exit handlers.
#include "eskfoundation/base/StaticInit.h"

#include <atomic>

#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/thread/TLS.h"
#include "eskfoundation/thread/ThreadFlag.h"

namespace eskfoundation::base {

namespace {

std::atomic<bool> unloading{false};

// A failure leaves the library unusable but must not end the process that loads it: it is
// kept, and the loader's hook fails the load.
struct StaticInit {
    StaticInit() noexcept {
        try {
            thread::TLS::Initialize();
            impl::PlaceStaticLiterals();
            succeeded = true;
        } catch (...) {
            succeeded = false;
        }
    }
    ~StaticInit() {
        const bool unload = IsUnloading();
        thread::TLS::Finish(unload);
        if (unload) {
            thread::ThreadFlag::ReleaseAll();
        }
    }
    StaticInit(const StaticInit&) = delete;
    StaticInit& operator=(const StaticInit&) = delete;

    bool succeeded = false;
};

const StaticInit staticInit;

}  // namespace

bool StaticInitSucceeded() noexcept { return staticInit.succeeded; }

void PrepareUnload() noexcept { unloading.store(true, std::memory_order_release); }

void CancelUnload() noexcept { unloading.store(false, std::memory_order_release); }

bool IsUnloading() noexcept { return unloading.load(std::memory_order_acquire); }

}  // namespace eskfoundation::base
