/*
 * Holds one process-wide function pointer and calls it around a pipe wait.
 */
#include "eskfoundation/io/PipeWaitObserver.h"

#include <atomic>

namespace eskfoundation::io {

namespace {

std::atomic<PipeWaitObserver> observer{nullptr};

PipeWaitObserver CurrentObserver() { return observer.load(std::memory_order_acquire); }

}  // namespace

void SetPipeWaitObserver(PipeWaitObserver next) { observer.store(next, std::memory_order_release); }

// The pointer is loaded once per scope, so whoever was told true is also told false, even if
// SetPipeWaitObserver runs in between.
PipeWaitScope::PipeWaitScope() : observer_(CurrentObserver()) {
    if (observer_ != nullptr) {
        observer_(true);
    }
}

PipeWaitScope::~PipeWaitScope() {
    if (observer_ != nullptr) {
        observer_(false);
    }
}

}  // namespace eskfoundation::io
