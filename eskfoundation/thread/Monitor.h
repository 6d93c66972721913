// Object monitors: any address can be entered and left as a recursive lock. Objects carry no
// lock of their own; a process-wide pool of records is searched by address instead.
#pragma once

#include <cstdint>

namespace eskfoundation::thread {

// The record that serves one address while some thread holds or waits for its monitor. Its
// fields (the platform lock among them) live in Monitor.cpp, so that this header stays free of
// platform types. Neither counted nor polymorphic; records are never freed while the process
// runs.
class IEskMonitor {
public:
    IEskMonitor(const IEskMonitor&) = delete;
    IEskMonitor& operator=(const IEskMonitor&) = delete;

    // Blocks until the calling thread holds the monitor of `object` and returns its record, or
    // null for a null address. A thread that already holds it enters again at once. A failure
    // (no memory, no event) ends the process with a fatal report; only a failure to write that
    // report leaves as an exception.
    static IEskMonitor* Enter(const void* object);

    // Leaves the monitor once; each Enter that returned a record is matched by one Exit on the
    // same thread. Raises nothing.
    static void Exit(IEskMonitor* monitor);

    // The number of records in the pool (0 before the first Enter), for diagnostics and tests.
    static int32_t PoolSize();

protected:
    IEskMonitor() = default;
    ~IEskMonitor() = default;
};

// Holds the monitor of an address for the life of the scope.
class EskSynchronized {
public:
    explicit EskSynchronized(const void* object) : monitor_(IEskMonitor::Enter(object)) {}
    ~EskSynchronized() {
        if (monitor_ != nullptr) {
            IEskMonitor::Exit(monitor_);
        }
    }
    EskSynchronized(const EskSynchronized&) = delete;
    EskSynchronized& operator=(const EskSynchronized&) = delete;

    IEskMonitor* Monitor() const { return monitor_; }

private:
    IEskMonitor* monitor_;
};

}  // namespace eskfoundation::thread
