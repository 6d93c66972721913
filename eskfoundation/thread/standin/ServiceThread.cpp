// The library's threads over the stand-in, which starts none of its own: the C++ runtime's.
#include "eskfoundation/thread/ServiceThread.h"

#include <new>
#include <system_error>
#include <thread>

namespace eskfoundation::thread {

bool ServiceThread::Start(void (*run)(void*), void* argument) noexcept {
    auto* started = new (std::nothrow) std::thread;
    if (started == nullptr) {
        return false;
    }
    try {
        *started = std::thread(run, argument);
    } catch (const std::system_error&) {
        delete started;
        return false;
    }
    thread_ = started;
    return true;
}

void ServiceThread::Join() noexcept {
    if (thread_ != nullptr) {
        auto* started = static_cast<std::thread*>(thread_);
        started->join();
        delete started;
        thread_ = nullptr;
    }
}

}  // namespace eskfoundation::thread
