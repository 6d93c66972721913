// The wait probe of the Win32 stand-in: it counts the threads blocked in its waits.
#include <StandinHooks.h>

#include <chrono>
#include <thread>

#include "PipeTestSupport.h"
#include "WaitProbe.h"
#include "eskfoundation/io/WinCompletionEngine.h"

namespace pipetest {

// Waits are counted from the start of the test program, before any thread of a test waits.
[[maybe_unused]] const bool countingBlockedWaiters = (StandinCountBlockedWaiters(), true);

bool WaitUntilBlocked(long count) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (StandinBlockedWaiters() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool WaitUntilBlockedBesideEngine(long count) {
    const long engine =
        static_cast<long>(eskfoundation::io::WinCompletionEngine::Process().ServiceThreads());
    return WaitUntilBlocked(count + engine);
}

}  // namespace pipetest
