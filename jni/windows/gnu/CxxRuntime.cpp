// The GNU C++ runtime, linked statically into the DLL: its static initialisation allocates the
// emergency pool for exceptions thrown when the heap is exhausted (about 70 KiB), which it only
// frees when asked through __freeres, the call that leak checkers make at process end.
#include "jni/windows/CxxRuntime.h"

namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace eskfoundation::jni {

void ReleaseCxxRuntime() noexcept { __gnu_cxx::__freeres(); }

}  // namespace eskfoundation::jni
