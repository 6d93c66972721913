// The thread-exit notification where the library runs on the Win32 stand-in: the stand-in calls
// the registered callback on every ending thread, as the image's TLS callback would be called.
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

void RegisterThreadExitCallback() { StandinRegisterTlsCallback(&OnThreadEvent); }

}  // namespace eskfoundation::thread
