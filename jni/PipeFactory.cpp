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
#include "jni/PipeFailures.h"

using eskfoundation::jni::CreateServerOrReport;
using eskfoundation::jni::kNoSuchPipeException;
using eskfoundation::jni::kPipeBusyException;
using eskfoundation::jni::kWrongPipeModeException;
using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;

namespace {

// The factory's object is autoreleased in the call's pool; the retained reference is the one
// the handle owns once the pool is popped.
jlong ToHandle(eskfoundation::IEskType* object) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(eskfoundation::Retain(object)));
}

// The class for a failed open of the client end, or null for a failure without one of its own.
// Nobody serves the name yet, or every instance has its client: a later open may succeed, which
// the Java side's open with a wait relies on. A message open fails with ERROR_INVALID_PARAMETER
// only where the pipe refuses the message read mode, being a byte pipe: CreateFile reports a
// bad name with codes of its own.
const char* OpenFailureClass(int32_t code, bool message) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return kNoSuchPipeException;
        case ERROR_PIPE_BUSY:
            return kPipeBusyException;
        case ERROR_INVALID_PARAMETER:
            return message ? kWrongPipeModeException : nullptr;
        default:
            return nullptr;
    }
}

// Opens the client end with `open`. The failures of OpenFailureClass are left pending as their
// classes; every other failure raises as it is.
template <class Open>
jlong OpenClient(JNIEnv* env, jstring name, bool message, Open&& open) {
    try {
        return ToHandle(open());
    } catch (const eskfoundation::system::EskSysError& error) {
        const char* className = OpenFailureClass(error.Code(), message);
        if (className == nullptr) {
            throw;
        }
        eskfoundation::jni::ThrowPipeFailure(env, className, name, error.Code(), error);
        return 0;
    }
}

// The handle of a new server, or 0 with the failure pending.
jlong ServerHandle(eskfoundation::io::IEskPipeServer* server) {
    return server != nullptr ? ToHandle(server) : 0;
}

}  // namespace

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

}  // extern "C"
