/*
 * Measures a conversion by running the subclass's own Encode or Decode without a destination.
 */
#include "eskfoundation/util/IEskEncoding.h"

#include "eskfoundation/data/IEskStringAppender.h"
#include "eskfoundation/impl/EskLiteral.h"

namespace eskfoundation::util {

void IEskEncoding::Describe(data::IEskStringAppender* appender) const {
    data::AppendString(appender, Name());
}

size_t IEskEncoding::EncodedLength(const uint16_t* chars, size_t count, uint8_t replacement) const {
    size_t bytes = 0;
    // The consumed count is dropped: with `replacement` 0 the length covers only the units before
    // the first unrepresentable one.
    Encode(chars, count, replacement, nullptr, SIZE_MAX, &bytes);
    return bytes;
}

size_t IEskEncoding::DecodedLength(const uint8_t* bytes, size_t count) const {
    size_t units = 0;
    // An incomplete tail adds nothing: UTF-8 bytes E2 82 alone give 0.
    Decode(bytes, count, nullptr, SIZE_MAX, &units);
    return units;
}

}  // namespace eskfoundation::util
