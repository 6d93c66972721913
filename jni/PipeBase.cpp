// The native method of quenbry.pipes.impl.PipeBase: dropping the reference a handle owns.
#include <jni.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"

extern "C" {

// No frame: nothing is autoreleased and nothing is translated. A destructor that fails inside
// Release ends the process with a fatal report there, so nothing escapes from here.
JNIEXPORT void JNICALL Java_quenbry_pipes_impl_PipeBase_release(JNIEnv*, jclass, jlong handle) {
    if (handle != 0) {
        eskfoundation::Release(
            reinterpret_cast<eskfoundation::IEskType*>(static_cast<intptr_t>(handle)));
    }
}

}  // extern "C"
