// The native methods of quenbry.pipes.impl.PipeFactory: the client ends and servers of message
// and byte-stream pipes, each returned as a handle owning one reference.
#include "eskfoundation/io/PipeFactory.h"

#include <jni.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"

using eskfoundation::jni::NativeString;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;

namespace {

// The factory's object is autoreleased in the call's pool; the retained reference is the one
// the handle owns once the pool is popped.
jlong ToHandle(eskfoundation::IEskType* object) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(eskfoundation::Retain(object)));
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(JNIEnv* env, jclass,
                                                                                jstring name) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateMessagePipe(NativeString(env, name)));
    });
}

// The two integers are accepted and not used: the pipe is always opened for reading and writing.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv* env, jclass,
                                                                               jstring name, jint,
                                                                               jint) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateStreamPipe(NativeString(env, name), 3));
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateMessageServer(NativeString(env, name),
                                                               sendBufferSize, recvBufferSize));
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
    JNIEnv* env, jclass, jstring name, jint sendBufferSize, jint recvBufferSize) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        return ToHandle(eskfoundation::io::CreateStreamServer(NativeString(env, name),
                                                              sendBufferSize, recvBufferSize));
    });
}

}  // extern "C"
