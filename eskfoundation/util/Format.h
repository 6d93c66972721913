// The printf-like formatter: text appended to an IEskStringAppender, with %@ (an object's
// description), %& (its class name), %S/%C (UTF-16) and CR LF for every line feed.
#pragma once

#include <cstdarg>
#include <typeinfo>

#include "eskfoundation/base/Ref.h"

namespace eskfoundation {
class IEskType;
}

namespace eskfoundation::data {
class IEskStringAppender;
class IEskString;
class UTF16String;
}  // namespace eskfoundation::data

namespace eskfoundation::util {

// Appends `format` filled with the arguments. A null format raises EskNullPtr before anything
// is appended; a bad directive raises EskIllegalArgument ("Invalid format spec", "'*' not
// supported as field width", "'*' not supported as field precision") after the text before
// it was appended. Failures of the appender and of Describe propagate unchanged.
void AppendFormat(data::IEskStringAppender* appender, const char* format, ...);
void AppendFormatV(data::IEskStringAppender* appender, const char* format, va_list args);

// Appends the qualified class name of the run-time type of `object` (the %& directive).
void AppendClassName(const IEskType* object, data::IEskStringAppender* appender);

// The qualified class name of `type` as a new string, handed to the current autorelease pool
// and returned borrowed.
data::IEskString* ClassName(const std::type_info& type);

// A new string (owned reference) made from a format and its arguments; raises as
// AppendFormat does.
Ref<data::UTF16String> FormatString(const char* format, ...);
Ref<data::UTF16String> FormatStringV(const char* format, va_list args);

}  // namespace eskfoundation::util
