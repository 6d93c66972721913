// The Itanium C++ ABI spells type names mangled; the runtime's demangler gives the readable
// form.
#include "eskfoundation/util/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "eskfoundation/data/IEskStringAppender.h"

namespace eskfoundation::util {

namespace {

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

}  // namespace

void AppendTypeName(const std::type_info& type, data::IEskStringAppender* appender) {
    int status = 0;
    std::unique_ptr<char, FreeDeleter> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status));
    // Without memory for the demangled form the mangled one is still a usable name.
    const char* name = status == 0 && readable ? readable.get() : type.name();
    static const char kClassPrefix[] = "class ";
    if (std::strncmp(name, kClassPrefix, sizeof(kClassPrefix) - 1) == 0) {
        name += sizeof(kClassPrefix) - 1;
    }
    data::AppendCString(appender, name);
}

}  // namespace eskfoundation::util
