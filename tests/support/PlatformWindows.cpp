// The tests on Windows or Wine. Wine's ntdll exports wine_get_version; Windows' has no such
// export.
#include <windows.h>

#include "tests/support/Platform.h"

namespace esktest {

bool RunningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool RunningOnStandin() { return false; }

}  // namespace esktest
