// Fatal reports: the last word of an operation that must not raise. Each form writes one record
// and ends the process; only a failure to write the record leaves it, as an exception.
#pragma once

#include <exception>

namespace eskfoundation::base {
class IEskException;
}

namespace eskfoundation::util {

// "Fatal error in %s\n - %s", then the terminate function.
[[noreturn]] void ReportFatal(const char* where, const char* text);
// "Fatal error in %s\n%&: %@" (and "\nTrace: %@" with a trace), then the unexpected-exception
// function.
[[noreturn]] void ReportFatal(const char* where, const base::IEskException& exception);
// "Fatal error in %s\n%& - %s" with what(), then the unexpected-exception function.
[[noreturn]] void ReportFatal(const char* where, const std::exception& exception);
// "Fatal error in %s", then the unexpected-exception function.
[[noreturn]] void ReportFatal(const char* where);

}  // namespace eskfoundation::util
