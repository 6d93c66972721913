#include "eskfoundation/util/ReportFatal.h"

#include <cstdlib>
#include <exception>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/thread/ThreadFlag.h"
#include "eskfoundation/util/BackTrace.h"
#include "eskfoundation/util/Log.h"

namespace eskfoundation::util {

namespace {

// Set while this thread writes a fatal record. Writing one can fail in a way that reports
// again (printing a trace enters the symbolizer's monitor, whose entry reports its own
// failures); the nested report then ends the process at once instead of recursing.
// Without a slot for the flag the record is still written, unguarded.
thread::ThreadFlag reporting;

class ReportScope {
public:
    ReportScope() noexcept { reporting.Set(true); }
    // Also runs when writing the record raised and the exception leaves the report.
    ~ReportScope() { reporting.Set(false); }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
};

// The runtime's own terminate handler, as it was before anyone could replace it.
const std::terminate_handler runtimeTerminate = std::get_terminate();

// The process ends without unwinding into the caller. A terminate handler that a program
// installed still runs; without one the process aborts directly, since the runtime's own
// handler would add its text about the exception in flight after the record.
[[noreturn]] void EndProcess() {
    if (std::get_terminate() == runtimeTerminate) {
        std::abort();
    }
    std::terminate();
}

}  // namespace

void ReportFatal(const char* where, const char* text) {
    if (!reporting.IsSet()) {
        ReportScope scope;
        LogFatal("Fatal error in %s\n - %s", where, text);
    }
    EndProcess();
}

void ReportFatal(const char* where, const base::IEskException& exception) {
    if (!reporting.IsSet()) {
        ReportScope scope;
        const IEskStackTrace* trace = exception.StackTrace();
        if (trace != nullptr) {
            LogFatal("Fatal error in %s\n%&: %@\nTrace: %@", where, &exception, exception.Message(),
                     trace);
        } else {
            LogFatal("Fatal error in %s\n%&: %@", where, &exception, exception.Message());
        }
    }
    EndProcess();
}

void ReportFatal(const char* where, const std::exception& exception) {
    if (!reporting.IsSet()) {
        ReportScope scope;
        LogFatal("Fatal error in %s\n%& - %s", where, &exception, exception.what());
    }
    EndProcess();
}

void ReportFatal(const char* where) {
    if (!reporting.IsSet()) {
        ReportScope scope;
        LogFatal("Fatal error in %s", where);
    }
    EndProcess();
}

}  // namespace eskfoundation::util
