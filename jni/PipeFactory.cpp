// The native methods of quenbry.pipes.impl.PipeFactory: the client ends and servers of message
// and byte-stream pipes, each returned as a handle owning one reference, and the wait of a
// client for an instance.
#include "eskfoundation/io/PipeFactory.h"

#include <jni.h>
#include <windows.h>

#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"
#include "jni/OpenClient.h"
#include "jni/PipeFailures.h"

using eskfoundation::jni::CreateServerOrReport;
using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::OpenClient;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::ServerHandle;

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(JNIEnv* env, jclass,
                                                                                jstring name) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return OpenClient(env, name, true, [&] {
            return eskfoundation::io::CreateMessagePipe(NativePipeName(env, name));
        });
    });
}

// The two integers are accepted and not used: the pipe is always opened for reading and writing.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv* env, jclass,
                                                                               jstring name, jint,
                                                                               jint) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return OpenClient(env, name, false, [&] {
            return eskfoundation::io::CreateStreamPipe(NativePipeName(env, name), 3);
        });
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ServerHandle(CreateServerOrReport(env, name, [&] {
            return eskfoundation::io::CreateMessageServer(NativePipeName(env, name), sendBufferSize,
                                                          recvBufferSize);
        }));
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ServerHandle(CreateServerOrReport(env, name, [&] {
            return eskfoundation::io::CreateStreamServer(NativePipeName(env, name), sendBufferSize,
                                                         recvBufferSize);
        }));
    });
}

// Waits up to `milliseconds` (1 at least: 0 would mean the server's default) until an instance
// of the pipe may take a client: 0 then, else WaitNamedPipe's error (ERROR_SEM_TIMEOUT when the
// time is up, ERROR_FILE_NOT_FOUND when nobody serves the name). Takes no instance, so the
// caller opens afterwards and may still find it busy.
JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_PipeFactory_doWaitForInstance(JNIEnv* env, jclass,
                                                                             jstring name,
                                                                             jint milliseconds) {
    return RunFrame<Profile::kDefault>(env, jint{0}, [&]() -> jint {
        const auto* native = NativePipeName(env, name);
        if (native == nullptr) {
            return static_cast<jint>(ERROR_INVALID_NAME);
        }
        const auto* units = reinterpret_cast<const WCHAR*>(native->Characters());
        const DWORD limit = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 1;
        return WaitNamedPipeW(units, limit) ? 0 : static_cast<jint>(GetLastError());
    });
}

}  // extern "C"
