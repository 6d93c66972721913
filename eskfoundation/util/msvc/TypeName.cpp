// MSVC's type information spells names readably, but with a "class " or "struct " kind in front.
#include "eskfoundation/util/TypeName.h"

#include <cstring>

#include "eskfoundation/data/IEskStringAppender.h"

namespace eskfoundation::util {

void AppendTypeName(const std::type_info& type, data::IEskStringAppender* appender) {
    const char* name = type.name();
    static const char kClassPrefix[] = "class ";
    static const char kStructPrefix[] = "struct ";
    if (std::strncmp(name, kClassPrefix, sizeof(kClassPrefix) - 1) == 0) {
        name += sizeof(kClassPrefix) - 1;
    } else if (std::strncmp(name, kStructPrefix, sizeof(kStructPrefix) - 1) == 0) {
        name += sizeof(kStructPrefix) - 1;
    }
    data::AppendCString(appender, name);
}

}  // namespace eskfoundation::util
