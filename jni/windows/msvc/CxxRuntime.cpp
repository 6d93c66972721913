// The Microsoft C++ runtime: a thrown object lives in the frames of the throw, not in a pool
// allocated in advance, so there is nothing to give back at an unload.
#include "jni/windows/CxxRuntime.h"

namespace eskfoundation::jni {

// Its thread-local variables are the image's own TLS block, which the loader sets up.
bool CxxRuntimeReady() noexcept { return true; }

}  // namespace eskfoundation::jni
