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

#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:eskTlsCallback")
#pragma section(".CRT$XLB", read)
extern "C" __declspec(allocate(".CRT$XLB")) const PIMAGE_TLS_CALLBACK eskTlsCallback =
    &eskfoundation::thread::OnThreadEvent;
