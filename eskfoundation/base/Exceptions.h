// The exception tree of the base layer and the raise functions through which the library throws.
// Exceptions are values: thrown by value, caught by reference, never counted.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <typeinfo>

namespace eskfoundation {
class IEskType;
}

namespace eskfoundation::data {
class IEskString;
struct Range;
}  // namespace eskfoundation::data

namespace eskfoundation::util {
class IEskStackTrace;
enum class LogLevel : int32_t;
}  // namespace eskfoundation::util

namespace eskfoundation::base {

class IEskException {
public:
    virtual ~IEskException() = default;

    // Borrowed; may be null.
    virtual const data::IEskString* Message() const = 0;
    // Borrowed; may be null.
    virtual const util::IEskStackTrace* StackTrace() const = 0;
    // Writes "%&: %@", or "%&: %@\nTrace: %@" with a trace, to the current log at `level`.
    virtual void Log(util::LogLevel level) const = 0;

protected:
    IEskException() = default;
    IEskException(const IEskException&) = default;
    IEskException& operator=(const IEskException&) = default;
};

// Owns one reference to its message and one to its trace. A copy shares the trace and holds a
// clone of the message.
class EskException : public IEskException {
public:
    // `message` may be null; the exception keeps a clone of it.
    explicit EskException(const data::IEskString* message);
    EskException(const EskException& other);
    EskException& operator=(const EskException&) = delete;
    ~EskException() override;

    const data::IEskString* Message() const override;
    const util::IEskStackTrace* StackTrace() const override;
    void Log(util::LogLevel level) const override;

private:
    const data::IEskString* message_;
    const util::IEskStackTrace* trace_;
};

class EskOutOfMemory : public EskException {
public:
    using EskException::EskException;
};

class EskNullPtr : public EskException {
public:
    using EskException::EskException;
};

class EskBadCast : public EskException {
public:
    using EskException::EskException;
};

class EskIllegalArgument : public EskException {
public:
    using EskException::EskException;
};

class EskIllegalState : public EskException {
public:
    using EskException::EskException;
};

class EskOutOfRange : public EskException {
public:
    using EskException::EskException;
};

// The message of a raise function that takes a format and a variable argument list. The
// constructor never throws, so the raise function can end its argument list before anything
// leaves it; Throw then raises the formatting failure, if there was one, or else E with the
// message.
class FormattedMessage {
public:
    FormattedMessage(const char* format, va_list args) noexcept;
    ~FormattedMessage();
    FormattedMessage(const FormattedMessage&) = delete;
    FormattedMessage& operator=(const FormattedMessage&) = delete;

    template <class E>
    [[noreturn]] void Throw() const {
        RethrowFailure();
        throw E(message_);
    }

private:
    void RethrowFailure() const;

    const data::IEskString* message_;
    std::exception_ptr failure_;
};

// None of these returns. "Formatted" messages come from the library's formatter (%@, %&, %S
// and the printf numeric directives); a bad format raises EskIllegalArgument instead.

// EskOutOfMemory "Out of memory".
[[noreturn]] void RaiseOutOfMemory();
// EskNullPtr with the empty message.
[[noreturn]] void RaiseNullPtr();
// EskBadCast "Cannot cast <%&> to <%@>" with `object` and the class name of `target`.
[[noreturn]] void RaiseBadCast(const std::type_info& target, const IEskType* object);
// EskIllegalArgument, formatted.
[[noreturn]] void RaiseIllegalArgument(const char* format, ...);
// EskIllegalState, formatted.
[[noreturn]] void RaiseIllegalState(const char* format, ...);
// EskOutOfRange, formatted.
[[noreturn]] void RaiseOutOfRange(const char* format, ...);
// EskOutOfRange "Index out of bounds %d  [%d:%d]" with the index, the range's start and its end.
[[noreturn]] void RaiseIndexOutOfBounds(int32_t index, const data::Range& range);
// As RaiseIndexOutOfBounds with the range (0, count).
[[noreturn]] void RaiseBadIndex(int32_t index, uint64_t count);
// As RaiseIndexOutOfBounds for a range that does not fit `count` units: the index shown is the
// range's start when that lies at or beyond count, else its end.
[[noreturn]] void RaiseBadRange(const data::Range& range, uint64_t count);
// The failed test of a pointer-and-length pair: EskIllegalArgument "length < 0" for a negative
// length, EskNullPtr otherwise. Callers raise only when the pair does not fit together.
[[noreturn]] void RaiseBadLength(int64_t length, const void* data);
// A plain EskException, formatted.
[[noreturn]] void RaiseException(const char* format, ...);

}  // namespace eskfoundation::base
