// The log entry points: one line per record on standard error, written when the record's level
// is not above the threshold (Info).
#pragma once

#include <cstdint>

namespace eskfoundation::util {

// Lower is more severe. Any int32 value may be stored as a threshold.
enum class LogLevel : int32_t {
    Off = -1,
    Fatal = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
    All = 6,
};

// Each formats with the library's formatter and writes one record at its level.
void LogAt(LogLevel level, const char* format, ...);
void LogFatal(const char* format, ...);
void LogError(const char* format, ...);

}  // namespace eskfoundation::util
