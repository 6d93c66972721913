// Writes the report straight to standard error and aborts.
#include "eskfoundation/util/ReportFatal.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/util/Format.h"

namespace eskfoundation::util {

namespace {

[[noreturn]] void WriteAndAbort(const char* format, ...) {
    impl::UTF8BuilderT<1023> line;
    va_list args;
    va_start(args, format);
    try {
        AppendFormatV(&line, format, args);
        line.AppendASCII("\r\n", 2);
    } catch (...) {
        // The report is the last thing the process does; a failure to build it must not stop
        // the process from ending.
    }
    va_end(args);
    std::fwrite(line.Buffer(), 1, static_cast<size_t>(line.Length()), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void ReportFatal(const char* where, const char* text) {
    WriteAndAbort("Fatal error in %s\n - %s", where, text);
}

void ReportFatal(const char* where, const base::IEskException& exception) {
    const char* className = typeid(exception).name();
    if (exception.StackTrace() != nullptr) {
        WriteAndAbort("Fatal error in %s\n%s: %@\nTrace: %@", where, className, exception.Message(),
                      exception.StackTrace());
    }
    WriteAndAbort("Fatal error in %s\n%s: %@", where, className, exception.Message());
}

void ReportFatal(const char* where, const std::exception& exception) {
    WriteAndAbort("Fatal error in %s\n%s - %s", where, typeid(exception).name(), exception.what());
}

void ReportFatal(const char* where) { WriteAndAbort("Fatal error in %s", where); }

}  // namespace eskfoundation::util
