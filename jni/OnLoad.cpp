// The library's answers to being loaded and unloaded by a JVM. Everything it needs was set up
// by its static initialisation, so a load only reports the interface version it was written
// for, or the failure of that initialisation, names the JVM to the completion engine's
// threads and takes the process's choice of the shared-memory path from its system property; an
// unload ends those threads and tells the static teardown that the process goes on.
#include <jni.h>

#include "eskfoundation/base/StaticInit.h"
#include "jni/EngineThreads.h"
#include "jni/SharedMemory.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    eskfoundation::base::CancelUnload();
    eskfoundation::jni::UseEngineThreadsWith(vm);
    eskfoundation::jni::ApplySharedMemoryProperty(vm);
    return eskfoundation::base::StaticInitSucceeded() ? JNI_VERSION_1_4 : JNI_ERR;
}

// The JVM calls this once the class loader of the library's classes was collected, just before
// it unloads the library; never at its own exit. No Java object of the library is left then, so
// no operation can still wait for the engine.
extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {
    eskfoundation::jni::StopEngineThreads();
    eskfoundation::base::PrepareUnload();
}
