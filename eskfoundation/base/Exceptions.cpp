#include "eskfoundation/base/Exceptions.h"

#include <cstdarg>
#include <typeinfo>

#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/Range.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/util/BackTrace.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/Log.h"

namespace eskfoundation::base {

namespace {

const data::IEskString* CloneMessage(const data::IEskString* message) {
    return message != nullptr ? message->Clone() : nullptr;
}

// The formatted message is released as the raise function unwinds; the exception keeps its
// own clone.
template <class E>
[[noreturn]] void ThrowWith(const Ref<data::UTF16String>& message) {
    throw E(message.Get());
}

[[noreturn]] void RaiseOutOfBoundsMessage(int32_t index, int32_t start, int32_t end) {
    ThrowWith<EskOutOfRange>(
        util::FormatString("Index out of bounds %d  [%d:%d]", index, start, end));
}

}  // namespace

EskException::EskException(const data::IEskString* message)
    : message_(CloneMessage(message)), trace_(nullptr) {
    // Out of memory for the trace raises EskOutOfMemory from here; the capture gives up the
    // trace of that exception in turn, so this cannot recurse.
    try {
        trace_ = util::CaptureBackTrace(0).Detach();
    } catch (...) {
        Release(message_);
        throw;
    }
}

EskException::EskException(const EskException& other)
    : IEskException(other), message_(CloneMessage(other.message_)), trace_(Retain(other.trace_)) {}

EskException::~EskException() {
    Release(trace_);
    Release(message_);
}

const data::IEskString* EskException::Message() const { return message_; }

const util::IEskStackTrace* EskException::StackTrace() const { return trace_; }

void EskException::Log(util::LogLevel level) const {
    // %& names the class of any polymorphic object; ClassName would autorelease a string and
    // so warn on a thread without a pool before the entry itself is written.
    if (trace_ != nullptr) {
        util::LogAt(level, "%&: %@\nTrace: %@", this, message_, trace_);
    } else {
        util::LogAt(level, "%&: %@", this, message_);
    }
}

FormattedMessage::FormattedMessage(const char* format, va_list args) noexcept : message_(nullptr) {
    try {
        message_ = util::FormatStringV(format, args).Detach();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

FormattedMessage::~FormattedMessage() { Release(message_); }

void FormattedMessage::RethrowFailure() const {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void RaiseOutOfMemory() { throw EskOutOfMemory(impl::MakeLiteral("Out of memory", 13)); }

void RaiseNullPtr() { throw EskNullPtr(impl::MakeLiteral("", 0)); }

void RaiseBadCast(const std::type_info& target, const IEskType* object) {
    ThrowWith<EskBadCast>(
        util::FormatString("Cannot cast <%&> to <%@>", object, util::ClassName(target)));
}

void RaiseIllegalArgument(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskIllegalArgument>();
}

void RaiseIllegalState(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskIllegalState>();
}

void RaiseOutOfRange(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskOutOfRange>();
}

void RaiseException(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    message.Throw<EskException>();
}

// Every number is shown as the low 32 bits of its value, signed.
void RaiseIndexOutOfBounds(int32_t index, const data::Range& range) {
    RaiseOutOfBoundsMessage(index, static_cast<int32_t>(range.start),
                            static_cast<int32_t>(range.start + range.length));
}

void RaiseBadIndex(int32_t index, uint64_t count) {
    RaiseIndexOutOfBounds(index, data::Range{0, count});
}

void RaiseBadRange(const data::Range& range, uint64_t count) {
    const uint64_t index = range.start >= count ? range.start : range.start + range.length;
    RaiseIndexOutOfBounds(static_cast<int32_t>(index), data::Range{0, count});
}

void RaiseBadLength(int64_t length, const void*) {
    if (length < 0) {
        RaiseIllegalArgument("length < 0");
    }
    RaiseNullPtr();
}

}  // namespace eskfoundation::base
