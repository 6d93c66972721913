// The native methods of quenbry.pipes.impl.AsyncAccept: accepts of a pipe server that wait
// without a thread, each reported once to its Java operation from a service thread of the
// completion engine, with the new connection's handle.
#include <jni.h>
#include <windows.h>

#include <cstdint>
#include <new>

#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeServer.h"
#include "jni/CallFrame.h"
#include "jni/EngineThreads.h"

using eskfoundation::io::IEskPipeServer;
using eskfoundation::io::WinPipeServer;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;

namespace {

constexpr const char* kNullPointerException = "java/lang/NullPointerException";

WinPipeServer* ServerOf(jlong handle) {
    return eskfoundation::Cast<WinPipeServer>(CastHandle<IEskPipeServer>(handle));
}

// One accept from its start to its delivery; it owns the global reference to the Java
// operation, which it gives back after the upcall.
class JavaAcceptor final : public eskfoundation::io::WinPipeAcceptor {
public:
    explicit JavaAcceptor(jobject listener) : listener_(listener) {}

    void Completed(DWORD error, DWORD) noexcept override {
        eskfoundation::io::WinNamedPipe* connection = TakeConnection();
        JNIEnv* env = eskfoundation::jni::EngineThreadEnv();
        if (env != nullptr) {
            // From the call on, the connection's reference belongs to the Java handle.
            if (!Deliver(env, error, connection)) {
                eskfoundation::Release(connection);
            }
            env->DeleteGlobalRef(listener_);
        } else {
            // Without an attached thread nobody can take the connection.
            eskfoundation::Release(connection);
        }
        delete this;
    }

private:
    // The Java operation's completed(int error, long handle); false when it could not be
    // called. Anything it throws is dropped here, since no Java frame is there to take it.
    bool Deliver(JNIEnv* env, DWORD error, eskfoundation::io::WinNamedPipe* connection) noexcept {
        jclass type = env->GetObjectClass(listener_);
        jmethodID completed =
            type != nullptr ? env->GetMethodID(type, "completed", "(IJ)V") : nullptr;
        if (completed != nullptr) {
            env->CallVoidMethod(listener_, completed, static_cast<jint>(error),
                                static_cast<jlong>(reinterpret_cast<intptr_t>(
                                    static_cast<eskfoundation::IEskType*>(connection))));
        }
        env->ExceptionClear();
        if (type != nullptr) {
            env->DeleteLocalRef(type);
        }
        return completed != nullptr;
    }

    const jobject listener_;
};

}  // namespace

extern "C" {

// Returns the accept's record, which identifies it to doCancel, or 0 with an exception pending,
// when nothing will complete.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_AsyncAccept_doStart(JNIEnv* env, jclass,
                                                                    jlong handle,
                                                                    jobject operation) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        WinPipeServer* server = ServerOf(handle);
        if (operation == nullptr) {
            eskfoundation::jni::ThrowJava(env, kNullPointerException, "operation");
            return 0;
        }
        jobject listener = env->NewGlobalRef(operation);
        if (listener == nullptr) {
            return 0;
        }
        auto* acceptor = new (std::nothrow) JavaAcceptor(listener);
        if (acceptor == nullptr) {
            env->DeleteGlobalRef(listener);
            eskfoundation::jni::ThrowJava(env, eskfoundation::jni::kOutOfMemoryError,
                                          "Out of memory");
            return 0;
        }
        const jlong record = static_cast<jlong>(reinterpret_cast<intptr_t>(acceptor));
        try {
            server->AcceptAsync(*acceptor);
        } catch (...) {
            env->DeleteGlobalRef(listener);
            delete acceptor;
            throw;
        }
        // From here the acceptor belongs to its completion, which may have run already.
        return record;
    });
}

// `record` is what the start returned; the caller makes sure that the accept's outcome has not
// begun, after which the record is gone.
JNIEXPORT jboolean JNICALL Java_quenbry_pipes_impl_AsyncAccept_doCancel(JNIEnv* env, jclass,
                                                                        jlong handle,
                                                                        jlong record) {
    return RunFrame<Profile::kDefault>(env, jboolean{JNI_FALSE}, [&]() -> jboolean {
        auto* acceptor = reinterpret_cast<JavaAcceptor*>(static_cast<intptr_t>(record));
        return ServerOf(handle)->CancelAccept(*acceptor) ? JNI_TRUE : JNI_FALSE;
    });
}

}  // extern "C"
