// Logs: reference-counted objects with a threshold that write each record as one timestamped
// line. The entry points write to the current log, which is the default log on standard error
// with threshold Info.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::io {
class IEskChannel;
}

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

// "OFF", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "ALL"; the empty string for any
// other value.
const char* LevelName(LogLevel level);

// A record is written when its level is less than or equal to the threshold.
class IEskLog : public IEskType {
public:
    virtual LogLevel GetLevel() const = 0;
    // Stores any value unchecked.
    virtual void SetLevel(LogLevel level) = 0;
    // Writes the description of `object` ("(null)" for null) as the message.
    virtual void LogObject(LogLevel level, const IEskType* object) = 0;
    // Writes `format` filled with `args` as one record. Errors of the format and of the
    // destination propagate; nothing of a record whose format fails is written.
    virtual void LogV(LogLevel level, const char* format, va_list args) = 0;
};

// Each formats with the library's formatter and writes one record at its level to the current
// log; the first call makes the default log the current one.
void LogAt(LogLevel level, const char* format, ...);
void LogFatal(const char* format, ...);
void LogError(const char* format, ...);

// The log the entry points write to.
IEskLog* CurrentLog();

}  // namespace eskfoundation::util

namespace eskfoundation::impl {

// The base of logs: the threshold, Info after construction.
class AbstractLog : public util::IEskLog {
public:
    // "<%& %#p>" followed by " { level = %s }" with the threshold's name.
    void Describe(data::IEskStringAppender* appender) const override;
    util::LogLevel GetLevel() const override;
    void SetLevel(util::LogLevel level) override;

protected:
    AbstractLog() noexcept = default;

private:
    // Read at the start of each record without a lock; relaxed, as it orders nothing else.
    std::atomic<int32_t> level_{static_cast<int32_t>(util::LogLevel::Info)};
};

}  // namespace eskfoundation::impl

namespace eskfoundation::util {

// Writes each record as one UTF-8 line, "%04d-%02d-%02d %02d:%02d:%02d : %-5s " in local time,
// the message and CR LF, handed to its channel in a single Write followed by Flush.
class StdStreamLog : public impl::AbstractLog {
public:
    // On the immortal standard-error channel.
    StdStreamLog();
    // On `stream`, which the log retains.
    explicit StdStreamLog(io::IEskChannel* stream);
    ~StdStreamLog() override;

    void LogObject(LogLevel level, const IEskType* object) override;
    void LogV(LogLevel level, const char* format, va_list args) override;

private:
    void LogFormatted(LogLevel level, const char* format, ...);

    io::IEskChannel* stream_;
};

// The process-wide log on standard error, made on first use, immortal. If making it raises, the
// next call tries again.
StdStreamLog* DefaultLog();

}  // namespace eskfoundation::util
