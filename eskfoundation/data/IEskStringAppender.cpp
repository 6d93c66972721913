/*
 * Appends whole strings and NUL-terminated texts by measuring them and passing them to one call of
 * the sink; both pointers are tested first because measuring already reads the text.
 */
#include "eskfoundation/data/IEskStringAppender.h"

#include <cstring>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"

namespace eskfoundation::data {

void AppendString(IEskStringAppender* appender, const IEskString* string) {
    if (appender == nullptr || string == nullptr) base::RaiseNullPtr();
    appender->AppendRange(string, Range{0, static_cast<uint64_t>(string->Length())});
}

void AppendCString(IEskStringAppender* appender, const char* text) {
    if (appender == nullptr || text == nullptr) base::RaiseNullPtr();
    appender->AppendASCII(text, std::strlen(text));
}

}  // namespace eskfoundation::data
