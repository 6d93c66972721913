// The readable, fully qualified name of a run-time type, as the platform's type information
// spells it. What differs between platforms lives in the platform's own source file.
#pragma once

#include <typeinfo>

namespace eskfoundation::data {
class IEskStringAppender;
}

namespace eskfoundation::util {

// Appends the qualified name of `type`, namespaces joined by "::", without a leading "class ".
void AppendTypeName(const std::type_info& type, data::IEskStringAppender* appender);

}  // namespace eskfoundation::util
