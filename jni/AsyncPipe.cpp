// The native methods of quenbry.pipes.impl.AsyncPipe: reads and writes of a pipe that the
// completion engine carries out, each reported once to its Java operation object from a
// service thread.
#include <jni.h>
#include <windows.h>

#include <cstdint>
#include <memory>

#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeOperation.h"
#include "eskfoundation/system/Sys.h"
#include "jni/CallFrame.h"
#include "jni/EngineThreads.h"

using eskfoundation::io::IEskNamedPipe;
using eskfoundation::io::WinNamedPipe;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::RunVoidFrame;

namespace {

constexpr const char* kIndexOutOfBoundsException = "java/lang/IndexOutOfBoundsException";
constexpr const char* kNullPointerException = "java/lang/NullPointerException";

WinNamedPipe* PipeOf(jlong handle) {
    return eskfoundation::Cast<WinNamedPipe>(CastHandle<IEskNamedPipe>(handle));
}

// One operation from its start to its delivery. It owns the global references to the Java
// operation and, for a read into an array, to the array, and a native copy of an array's bytes,
// so that nothing the system writes into can move or go before the packet is taken; a direct
// buffer is used in place, which the Java operation keeps reachable.
class JavaOperation final : public eskfoundation::io::WinPipeOperation {
public:
    // Returns null with a Java exception pending when a reference cannot be made.
    static std::unique_ptr<JavaOperation> Make(JNIEnv* env, jobject listener, jbyteArray array,
                                               jint offset, jint length) {
        std::unique_ptr<JavaOperation> operation(new JavaOperation(offset));
        operation->listener_ = env->NewGlobalRef(listener);
        if (operation->listener_ == nullptr) {
            return nullptr;
        }
        if (array != nullptr) {
            operation->array_ = static_cast<jbyteArray>(env->NewGlobalRef(array));
            if (operation->array_ == nullptr) {
                operation->Drop(env);
                return nullptr;
            }
            // One byte at least, so that an empty transfer has an address too.
            operation->copy_.reset(new uint8_t[length > 0 ? length : 1]);
        }
        return operation;
    }

    uint8_t* Copy() { return copy_.get(); }

    // Gives the references back when the operation was not started.
    void Drop(JNIEnv* env) noexcept {
        if (array_ != nullptr) {
            env->DeleteGlobalRef(array_);
        }
        if (listener_ != nullptr) {
            env->DeleteGlobalRef(listener_);
        }
        array_ = nullptr;
        listener_ = nullptr;
    }

    void Finished(DWORD error, DWORD count) noexcept override {
        // Without an attached thread the references cannot be given back; the operation's
        // memory still is.
        if (JNIEnv* env = eskfoundation::jni::EngineThreadEnv()) {
            Deliver(env, error, count);
            Drop(env);
        }
        delete this;
    }

    // A read stores the bytes it took into the array before Java hears of them. Then the Java
    // operation's completed(int error, int count); anything it throws is dropped here, since
    // no Java frame is there to take it.
    void Deliver(JNIEnv* env, DWORD error, DWORD count) noexcept {
        if (read_ && array_ != nullptr && count > 0) {
            env->SetByteArrayRegion(array_, offset_, static_cast<jsize>(count),
                                    reinterpret_cast<const jbyte*>(copy_.get()));
            env->ExceptionClear();
        }
        jclass type = env->GetObjectClass(listener_);
        jmethodID completed = env->GetMethodID(type, "completed", "(II)V");
        if (completed != nullptr) {
            env->CallVoidMethod(listener_, completed, static_cast<jint>(error),
                                static_cast<jint>(count));
        }
        env->ExceptionClear();
        env->DeleteLocalRef(type);
    }

    bool read_ = false;

private:
    explicit JavaOperation(jint offset) : offset_(offset) {}

    jobject listener_ = nullptr;
    jbyteArray array_ = nullptr;
    const jint offset_;
    std::unique_ptr<uint8_t[]> copy_;
};

// The memory of the transfer [offset, offset + length): in the direct buffer, or in a copy of
// the array's range (filled from the array for a write); null with a Java exception pending for
// a bad range or a missing buffer.
uint8_t* TransferMemory(JNIEnv* env, jobject direct, jbyteArray array, jint offset, jint length,
                        bool read, JavaOperation& operation) {
    if (array != nullptr) {
        const jsize size = env->GetArrayLength(array);
        if (offset < 0 || length < 0 || static_cast<int64_t>(offset) + length > size) {
            eskfoundation::jni::ThrowJava(env, kIndexOutOfBoundsException, "array range");
            return nullptr;
        }
        if (!read) {
            env->GetByteArrayRegion(array, offset, length,
                                    reinterpret_cast<jbyte*>(operation.Copy()));
        }
        return operation.Copy();
    }
    void* address = direct != nullptr ? env->GetDirectBufferAddress(direct) : nullptr;
    if (address == nullptr) {
        eskfoundation::jni::ThrowJava(env, eskfoundation::jni::kIllegalArgumentException,
                                      "Direct ByteBuffer or array required");
        return nullptr;
    }
    const jlong capacity = env->GetDirectBufferCapacity(direct);
    if (offset < 0 || length < 0 || static_cast<int64_t>(offset) + length > capacity) {
        eskfoundation::jni::ThrowJava(env, kIndexOutOfBoundsException, "buffer range");
        return nullptr;
    }
    return static_cast<uint8_t*>(address) + offset;
}

// Starts a read or a write; returns the operation's record, which identifies it to doCancel,
// or 0 with an exception pending, when nothing will complete. A write that the system took
// whole inside the call sets the low bit, free in a record's address, so that its caller may
// go on at once.
jlong Start(JNIEnv* env, jlong handle, jobject listener, jobject direct, jbyteArray array,
            jint offset, jint length, bool read) {
    return RunFrame<Profile::kIO>(env, jlong{0}, [&]() -> jlong {
        WinNamedPipe* pipe = PipeOf(handle);
        if (listener == nullptr) {
            eskfoundation::jni::ThrowJava(env, kNullPointerException, "operation");
            return 0;
        }
        std::unique_ptr<JavaOperation> operation =
            JavaOperation::Make(env, listener, array, offset, length);
        if (operation == nullptr) {
            return 0;
        }
        operation->read_ = read;
        uint8_t* memory = TransferMemory(env, direct, array, offset, length, read, *operation);
        if (memory == nullptr) {
            operation->Drop(env);
            return 0;
        }
        jlong record = static_cast<jlong>(reinterpret_cast<intptr_t>(
            static_cast<eskfoundation::io::WinPipeOperation*>(operation.get())));
        static_assert(alignof(eskfoundation::io::WinPipeOperation) > 1);
        try {
            if (read) {
                pipe->StartRead(memory, static_cast<uint64_t>(length), *operation);
            } else if (pipe->StartWrite(memory, static_cast<uint64_t>(length), *operation)) {
                record |= 1;
            }
        } catch (...) {
            operation->Drop(env);
            throw;
        }
        // From here the operation belongs to its completion, which may have run already.
        operation.release();
        return record;
    });
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_AsyncPipe_doAttach(JNIEnv* env, jclass,
                                                                  jlong handle) {
    RunVoidFrame<Profile::kDefault>(env, [&]() { PipeOf(handle)->AttachToEngine(); });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_AsyncPipe_doStartRead(
    JNIEnv* env, jclass, jlong handle, jobject operation, jobject direct, jbyteArray array,
    jint offset, jint length) {
    return Start(env, handle, operation, direct, array, offset, length, true);
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_AsyncPipe_doStartWrite(
    JNIEnv* env, jclass, jlong handle, jobject operation, jobject direct, jbyteArray array,
    jint offset, jint length) {
    return Start(env, handle, operation, direct, array, offset, length, false);
}

// `record` is what the start returned; the caller makes sure that the operation's completion
// has not begun, after which the record is gone.
JNIEXPORT void JNICALL Java_quenbry_pipes_impl_AsyncPipe_doCancel(JNIEnv* env, jclass, jlong handle,
                                                                  jlong record) {
    RunVoidFrame<Profile::kDefault>(env, [&]() {
        auto* operation =
            reinterpret_cast<eskfoundation::io::WinPipeOperation*>(static_cast<intptr_t>(record));
        PipeOf(handle)->Cancel(*operation);
    });
}

// Leaves pending the exception that the blocking read (or write) raises for the Win32 error
// `code`, so that both paths report a failure alike.
JNIEXPORT void JNICALL Java_quenbry_pipes_impl_AsyncPipe_doRaise(JNIEnv* env, jclass,
                                                                 jboolean write, jint code) {
    RunVoidFrame<Profile::kIO>(env, [&]() {
        eskfoundation::system::RaiseSysError(write ? "WriteFile" : "ReadFile",
                                             static_cast<uint32_t>(code));
    });
}

}  // extern "C"
