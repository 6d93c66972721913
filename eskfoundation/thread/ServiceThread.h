// A thread of the library's own, started with a function and waited for when it has to end.
// The start differs by system: on Windows it is the system's own thread, so that no threading
// library of the C++ runtime is set up inside the library (its state would outlive an unload).
#pragma once

namespace eskfoundation::thread {

class ServiceThread {
public:
    ServiceThread() = default;
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
    // Joins a thread that was started and not joined.
    ~ServiceThread() { Join(); }

    // Starts a thread that runs `run(argument)`; false when none can be started.
    bool Start(void (*run)(void*), void* argument) noexcept;
    // Waits until the thread has ended and lets it go; does nothing when none runs.
    void Join() noexcept;

private:
    void* thread_ = nullptr;
};

}  // namespace eskfoundation::thread
