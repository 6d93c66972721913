// The process's choice of the shared-memory path, as the JVM's system property gives it.
#pragma once

#include <jni.h>

namespace eskfoundation::jni {

// The system property that turns the path off ("false") or on ("true") for every pipe of the
// process; without it, or with any other value, the platform's default holds.
constexpr const char* kSharedMemoryProperty = "quenbry.pipes.sharedMemory";

// Reads the property of the JVM `vm` once, as the library loads, before any pipe is made. A
// property that cannot be read leaves the default: it is a preference, never a reason to fail.
void ApplySharedMemoryProperty(JavaVM* vm);

}  // namespace eskfoundation::jni
