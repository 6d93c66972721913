// The native methods of quenbry.pipes.impl.PipeServer: accept (without and with a limit), name
// and close of a pipe server.
#include <jni.h>
#include <windows.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/WinPipeServer.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"

using eskfoundation::io::IEskPipeServer;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::RunVoidFrame;

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeServer_doAccept(JNIEnv* env, jclass,
                                                                    jlong handle) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        IEskPipeServer* server = CastHandle<IEskPipeServer>(handle);
        // The connection arrives autoreleased in the call's pool; the retained reference is
        // the one the new handle owns once the pool is popped.
        eskfoundation::IEskType* connection = eskfoundation::Retain(server->Accept());
        return static_cast<jlong>(reinterpret_cast<intptr_t>(connection));
    });
}

// Waits at most `milliseconds` (at least 0; longer than a DWORD holds waits without limit);
// a timeout becomes java.net.SocketTimeoutException "Accept timed out" and leaves the server
// open.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeServer_doAcceptWithin(JNIEnv* env, jclass,
                                                                          jlong handle,
                                                                          jlong milliseconds) {
    return RunFrame<Profile::kIO>(env, jlong{0}, [&]() -> jlong {
        auto* server = eskfoundation::Cast<eskfoundation::io::WinPipeServer>(
            CastHandle<IEskPipeServer>(handle));
        const DWORD limit = milliseconds < 0                  ? 0
                            : milliseconds >= jlong{INFINITE} ? INFINITE
                                                              : static_cast<DWORD>(milliseconds);
        eskfoundation::IEskType* connection = eskfoundation::Retain(server->AcceptWithin(limit));
        return static_cast<jlong>(reinterpret_cast<intptr_t>(connection));
    });
}

JNIEXPORT jstring JNICALL Java_quenbry_pipes_impl_PipeServer_getName(JNIEnv* env, jclass,
                                                                     jlong handle) {
    return RunFrame<Profile::kDefault>(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        IEskPipeServer* server = CastHandle<IEskPipeServer>(handle);
        const eskfoundation::data::IEskString* name = server->GetName();
        return name != nullptr ? eskfoundation::jni::NewJavaString(env, name) : nullptr;
    });
}

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_PipeServer_doClose(JNIEnv* env, jclass,
                                                                  jlong handle) {
    RunVoidFrame<Profile::kDefault>(env, [&]() { CastHandle<IEskPipeServer>(handle)->Close(); });
}

}  // extern "C"
