// The native methods of quenbry.pipes.impl.PipeFactory: the client ends and servers of message
// and byte-stream pipes, each returned as a handle owning one reference.
#include "eskfoundation/io/PipeFactory.h"

#include <jni.h>
#include <windows.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/system/EskSysError.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"

using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;

namespace {

// The factory's object is autoreleased in the call's pool; the retained reference is the one
// the handle owns once the pool is popped.
jlong ToHandle(eskfoundation::IEskType* object) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(eskfoundation::Retain(object)));
}

// Nobody serves the name yet, or every instance has its client: a later open may succeed,
// which the Java side's open with a wait relies on.
constexpr const char* kPipeUnavailableException = "quenbry/pipes/impl/PipeUnavailableException";

// Opens the client end with `open`. The two failures that waiting can cure are left pending as
// PipeUnavailableException, with the system's message; every other failure raises as it is.
template <class Open>
jlong OpenClient(JNIEnv* env, Open&& open) {
    try {
        return ToHandle(open());
    } catch (const eskfoundation::system::EskSysError& error) {
        const int32_t code = error.Code();
        if (code != static_cast<int32_t>(ERROR_FILE_NOT_FOUND) &&
            code != static_cast<int32_t>(ERROR_PIPE_BUSY)) {
            throw;
        }
        eskfoundation::jni::ThrowJava(env, kPipeUnavailableException, error);
        return 0;
    }
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(JNIEnv* env, jclass,
                                                                                jstring name) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return OpenClient(env, [&] {
            return eskfoundation::io::CreateMessagePipe(NativePipeName(env, name));
        });
    });
}

// The two integers are accepted and not used: the pipe is always opened for reading and writing.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv* env, jclass,
                                                                               jstring name, jint,
                                                                               jint) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return OpenClient(env, [&] {
            return eskfoundation::io::CreateStreamPipe(NativePipeName(env, name), 3);
        });
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateMessageServer(NativePipeName(env, name),
                                                               sendBufferSize, recvBufferSize));
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateStreamServer(NativePipeName(env, name),
                                                              sendBufferSize, recvBufferSize));
    });
}

}  // extern "C"
