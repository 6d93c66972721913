// The wait probe of Windows, which cannot tell another thread's state: the pipe classes tell
// it instead, through their wait observer, when a call starts and ends its wait for a pending
// transfer or connect.
#include <atomic>
#include <chrono>
#include <thread>

#include "PipeTestSupport.h"
#include "WaitProbe.h"
#include "eskfoundation/io/PipeWaitObserver.h"
#include "eskfoundation/io/WinCompletionEngine.h"

namespace pipetest {

namespace {

std::atomic<long> waiting{0};

void CountWait(bool starts) { waiting.fetch_add(starts ? 1 : -1, std::memory_order_acq_rel); }

// Waits are counted from the start of the test program, before any thread of a test waits.
[[maybe_unused]] const bool countingWaits =
    (eskfoundation::io::SetPipeWaitObserver(&CountWait), true);

}  // namespace

bool WaitUntilBlocked(long count) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (waiting.load(std::memory_order_acquire) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool WaitUntilBlockedBesideEngine(long count) {
    eskfoundation::io::WinCompletionEngine::Process();
    return WaitUntilBlocked(count);
}

}  // namespace pipetest
