// The Windows loader's calls into the library. The C runtime runs the static initialisation
// before the attach and the static teardown after the detach.
#include <windows.h>

#include "eskfoundation/base/StaticInit.h"
#include "jni/windows/CxxRuntime.h"

// A failed static initialisation, or a C++ runtime without what it needs, fails the load:
// LoadLibrary then returns null with ERROR_DLL_INIT_FAILED, and a JVM throws UnsatisfiedLinkError.
// A detach with `reserved` null is a FreeLibrary, in a process that goes on: the static teardown,
// which the C runtime runs after this call, then gives everything back, down to what the C++
// runtime holds, as its last step. At the end of the process (`reserved` not null) the other
// threads are gone and the system reclaims all, so nothing more is freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        return eskfoundation::base::StaticInitSucceeded() && eskfoundation::jni::CxxRuntimeReady()
                   ? TRUE
                   : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        eskfoundation::base::PrepareUnload();
    }
    return TRUE;
}
