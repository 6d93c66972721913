// The native methods of quenbry.pipes.impl.ServerFactory: a pipe server made with its settings
// (pipe mode, buffer sizes, backlog, instance limit, first-instance flag), returned as a handle
// owning one reference.
#include <jni.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeFactory.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"
#include "jni/PipeFailures.h"
#include "jni/ServerSettings.h"

using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_ServerFactory_doCreateServer(
    JNIEnv* env, jclass, jstring name, jint pipeMode, jint sendBufferSize, jint recvBufferSize,
    jint backlog, jint maxInstances, jint flags) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        const eskfoundation::io::PipeServerSettings settings = eskfoundation::jni::ServerSettings(
            pipeMode, sendBufferSize, recvBufferSize, backlog, maxInstances, flags);
        // The server is autoreleased in the call's pool; the retained reference is the one the
        // handle owns once the pool is popped.
        eskfoundation::io::IEskPipeServer* made = eskfoundation::jni::CreateServerOrReport(
            env, name,
            [&] { return eskfoundation::io::CreateServer(NativePipeName(env, name), settings); });
        if (made == nullptr) {
            return jlong{0};
        }
        eskfoundation::IEskType* server = eskfoundation::Retain(made);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(server));
    });
}

}  // extern "C"
