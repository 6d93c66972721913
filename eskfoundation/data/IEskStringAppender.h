// The sink that formatted text and object descriptions are written into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eskfoundation/data/Range.h"

namespace eskfoundation::util {
class IEskEncoding;
}

namespace eskfoundation::data {

class IEskString;

// Root interface of its own: builders are plain values on the stack, not counted objects.
// Every pointer-and-count pair is tested first: a count that is negative when read as signed
// raises EskIllegalArgument "length < 0", a non-zero count with a null pointer EskNullPtr.
class IEskStringAppender {
public:
    virtual ~IEskStringAppender() = default;

    // Appends UTF-16 code units.
    virtual void AppendChars(const uint16_t* chars, size_t count) = 0;
    // Appends the units of `range` of `string`; a null string raises EskNullPtr, a bad range
    // EskOutOfRange (raised by the string).
    virtual void AppendRange(const IEskString* string, const Range& range) = 0;
    // Appends text given as bytes in `encoding`; a null encoding raises EskNullPtr.
    virtual void AppendBytes(const void* bytes, size_t count, util::IEskEncoding* encoding) = 0;
    // Appends 8-bit characters, one character per byte (callers pass ASCII).
    virtual void AppendASCII(const char* chars, size_t count) = 0;
};

// Appends the whole of `string`; a null string raises EskNullPtr.
void AppendString(IEskStringAppender* appender, const IEskString* string);

// Appends a NUL-terminated 8-bit text; a null text raises EskNullPtr.
void AppendCString(IEskStringAppender* appender, const char* text);

}  // namespace eskfoundation::data
