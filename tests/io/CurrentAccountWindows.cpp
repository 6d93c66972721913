#include <windows.h>
// After windows.h, which it needs.
#define SECURITY_WIN32
#include <secext.h>

#include "CurrentAccount.h"

namespace pipetest {

std::u16string CurrentAccountName() {
    wchar_t name[512];
    ULONG size = sizeof name / sizeof name[0];
    if (!GetUserNameExW(NameSamCompatible, name, &size)) {
        return u"<GetUserNameExW failed>";
    }
    return std::u16string(name, name + size);
}

}  // namespace pipetest
