// What the C++ runtime linked into the DLL holds for the life of the image and does not give
// back by itself when the image is unloaded.
#pragma once

namespace eskfoundation::jni {

// False when the runtime could not get what it needs to run the DLL's threads apart (a TLS
// index): the load must then fail.
bool CxxRuntimeReady() noexcept;

// Frees it, for the GNU runtime, the one that holds something: at a FreeLibrary of the DLL, the
// last step of the static teardown calls it, once no destructor that might throw is left to run.
void ReleaseCxxRuntime() noexcept;

}  // namespace eskfoundation::jni
