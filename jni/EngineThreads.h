// The completion engine's service threads as the virtual machine sees them: attached as daemons
// at their first delivery to Java, detached when they end, and ended before the library goes.
#pragma once

#include <jni.h>

namespace eskfoundation::jni {

// Remembers the virtual machine that loaded the library and has each service thread detach
// from it when it ends.
void UseEngineThreadsWith(JavaVM* vm) noexcept;

// Ends the engine's service threads, waiting for each, so that no thread is left in the library
// when it is unloaded.
void StopEngineThreads() noexcept;

// The calling service thread's interface pointer: the one it has, or a new one from attaching
// it as a daemon, which the thread keeps until it ends. Null when the thread cannot be attached
// or no virtual machine is known.
JNIEnv* EngineThreadEnv() noexcept;

}  // namespace eskfoundation::jni
