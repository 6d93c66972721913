// What the C++ runtime linked into the DLL holds for the life of the image and does not give
// back by itself when the image is unloaded.
#pragma once

namespace eskfoundation::jni {

// False when the runtime could not get what it needs to run the DLL's threads apart (a TLS
// index): the load must then fail.
bool CxxRuntimeReady() noexcept;

// Frees it; called at a FreeLibrary of the DLL, when no thread runs the DLL's code any more.
void ReleaseCxxRuntime() noexcept;

}  // namespace eskfoundation::jni
