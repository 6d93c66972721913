// The thread-exit notification on Windows: the image's TLS callback array, which the loader
// calls on every thread event of every thread.
#include <windows.h>

#include "eskfoundation/thread/TLS.h"

namespace eskfoundation::thread {

namespace {

VOID NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH) {
        TLS::ThreadDetach();
    }
}

}  // namespace

// The loader finds the callback through the section; nothing needs registering at run time.
void RegisterThreadExitCallback() {}

}  // namespace eskfoundation::thread

// The callback array lies between the C runtime's markers in .CRT$XLA and .CRT$XLZ; the linker
// orders the .CRT$XL* sections by name. Nothing refers to the entry, so each compiler is told
// to keep it: MSVC through the linker's /INCLUDE, GCC through `used`. GCC ignores MSVC's
// section pragmas and would put the entry in .rdata, where the loader never looks.
#if defined(_MSC_VER)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:eskTlsCallback")
#pragma section(".CRT$XLB", read)
extern "C" __declspec(allocate(".CRT$XLB")) const PIMAGE_TLS_CALLBACK eskTlsCallback =
    &eskfoundation::thread::OnThreadEvent;
#else
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK eskTlsCallback =
    &eskfoundation::thread::OnThreadEvent;
#endif
