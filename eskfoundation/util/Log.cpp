#include "eskfoundation/util/Log.h"

#include <atomic>
#include <ctime>
#include <new>

#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/io/StdStream.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/LocalTime.h"

namespace eskfoundation::impl {

void AbstractLog::Describe(data::IEskStringAppender* appender) const {
    IEskType::Describe(appender);
    util::AppendFormat(appender, " { level = %s }", util::LevelName(GetLevel()));
}

util::LogLevel AbstractLog::GetLevel() const {
    return static_cast<util::LogLevel>(level_.load(std::memory_order_relaxed));
}

void AbstractLog::SetLevel(util::LogLevel level) {
    level_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
}

}  // namespace eskfoundation::impl

namespace eskfoundation::util {

namespace {

// Inline room of the line builder: records up to this size allocate nothing.
constexpr uint16_t kInlineLineBytes = 1023;

std::atomic<IEskLog*> currentLog{nullptr};

}  // namespace

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Off:
            return "OFF";
        case LogLevel::Fatal:
            return "FATAL";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::All:
            return "ALL";
    }
    return "";
}

StdStreamLog::StdStreamLog() : StdStreamLog(io::StandardError()) {}

StdStreamLog::StdStreamLog(io::IEskChannel* stream) : stream_(Retain(stream)) {}

StdStreamLog::~StdStreamLog() { Release(stream_); }

void StdStreamLog::LogObject(LogLevel level, const IEskType* object) {
    if (level > GetLevel()) {
        return;
    }
    LogFormatted(level, "%@", object);
}

// va_end belongs in the function that ran va_start, on every way out: the variadic functions
// here catch to end their list before an exception goes on.
void StdStreamLog::LogFormatted(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        LogV(level, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void StdStreamLog::LogV(LogLevel level, const char* format, va_list args) {
    if (level > GetLevel()) {
        return;
    }
    // A failed conversion is not checked: the head then shows zero fields.
    std::tm local;
    BreakDownLocalTime(std::time(nullptr), &local);

    impl::UTF8BuilderT<kInlineLineBytes> line;
    AppendFormat(&line, "%04d-%02d-%02d %02d:%02d:%02d : %-5s ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 LevelName(level));
    AppendFormatV(&line, format, args);
    AppendFormat(&line, "\n");
    // The builder always keeps one byte of room for the terminator.
    line.Buffer()[line.Length()] = 0;
    stream_->Write(line.Buffer(), static_cast<uint64_t>(line.Length()));
    stream_->Flush();
}

StdStreamLog* DefaultLog() {
    // A static whose initialiser raises counts as not made, and the next call tries again;
    // concurrent first calls wait for the one that makes it.
    static StdStreamLog* const log = [] {
        // The channel is made first: the static form marks the storage it hands out as
        // immortal, and a second static placement while the log is being built would take that
        // mark from the log.
        io::IEskChannel* stream = io::StandardError();
        alignas(StdStreamLog) static unsigned char storage[sizeof(StdStreamLog)];
        return new (storage, StaticTag{}) StdStreamLog(stream);
    }();
    return log;
}

IEskLog* CurrentLog() {
    IEskLog* log = currentLog.load(std::memory_order_acquire);
    if (log == nullptr) {
        log = DefaultLog();
        currentLog.store(log, std::memory_order_release);
    }
    return log;
}

void LogAt(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        CurrentLog()->LogV(level, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void LogFatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        CurrentLog()->LogV(LogLevel::Fatal, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        CurrentLog()->LogV(LogLevel::Error, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

}  // namespace eskfoundation::util
