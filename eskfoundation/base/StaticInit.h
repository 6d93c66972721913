// The library's static initialisation and its counterpart, the static teardown, which runs at
// process exit and when the library is unloaded from a process that goes on.
#pragma once

namespace eskfoundation::base {

// False when a step of the static initialisation failed (no TLS index, no memory): the library
// cannot run, and its load must fail with an error.
bool StaticInitSucceeded() noexcept;

// Tells the static teardown to come that the library is being unloaded while the process goes
// on (FreeLibrary, or the JVM's JNI_OnUnload when the class loader was collected): no thread
// runs the library's code any more, so the teardown also gives back what the end of the process
// would otherwise reclaim (TLS indexes, the records of threads still alive).
void PrepareUnload() noexcept;

// Takes PrepareUnload back: the loader kept the image after all (glibc keeps a library loaded
// while a thread lives whose thread-local objects of it await their destructors), and it is
// being loaded again.
void CancelUnload() noexcept;

// True once PrepareUnload was called and not taken back.
bool IsUnloading() noexcept;

}  // namespace eskfoundation::base
