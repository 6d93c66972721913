// The native methods of quenbry.pipes.impl.Pipe: transfers, timeout, flush, close and name of
// one pipe end, each in the call frame.
#include <jni.h>

#include <cstdint>
#include <cstdio>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "jni/CallFrame.h"
#include "jni/JavaString.h"
#include "jni/TransferBuffer.h"

using eskfoundation::io::IEskNamedPipe;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::RunVoidFrame;

namespace {

constexpr const char* kIndexOutOfBoundsException = "java/lang/IndexOutOfBoundsException";
constexpr const char* kArrayIndexOutOfBoundsException = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kNullPointerException = "java/lang/NullPointerException";

bool RangeFits(jint offset, jint length, int64_t size) {
    return offset >= 0 && length >= 0 && static_cast<int64_t>(offset) + length <= size;
}

void ThrowRange(JNIEnv* env, const char* className, jint offset, jint length, int64_t size) {
    char text[128];
    std::snprintf(text, sizeof text, "Range [%d, %d + %d) out of bounds for length %lld",
                  static_cast<int>(offset), static_cast<int>(offset), static_cast<int>(length),
                  static_cast<long long>(size));
    eskfoundation::jni::ThrowJava(env, className, text);
}

// The memory of a direct buffer for the range [offset, offset + length), or null with a Java
// exception pending: IllegalArgumentException "Direct ByteBuffer required" for any other buffer,
// IndexOutOfBoundsException for a range outside the buffer's capacity, which native code must
// never read or write beyond.
uint8_t* DirectRange(JNIEnv* env, jobject buffer, jint offset, jint length) {
    void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
    if (address == nullptr) {
        eskfoundation::jni::ThrowJava(env, eskfoundation::jni::kIllegalArgumentException,
                                      "Direct ByteBuffer required");
        return nullptr;
    }
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (!RangeFits(offset, length, capacity)) {
        ThrowRange(env, kIndexOutOfBoundsException, offset, length, capacity);
        return nullptr;
    }
    return static_cast<uint8_t*>(address) + offset;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_quenbry_pipes_impl_Pipe_getName(JNIEnv* env, jclass, jlong handle) {
    return RunFrame<Profile::kDefault>(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        const eskfoundation::data::IEskString* name = pipe->GetName();
        return name != nullptr ? eskfoundation::jni::NewJavaString(env, name) : nullptr;
    });
}

JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doRead(JNIEnv* env, jclass, jlong handle,
                                                           jobject buffer, jint offset,
                                                           jint length) {
    return RunFrame<Profile::kIO>(env, jint{-1}, [&]() -> jint {
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        uint8_t* memory = DirectRange(env, buffer, offset, length);
        if (memory == nullptr) {
            return -1;
        }
        return pipe->Read(memory, static_cast<uint64_t>(length));
    });
}

JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doWrite(JNIEnv* env, jclass, jlong handle,
                                                            jobject buffer, jint offset,
                                                            jint length) {
    return RunFrame<Profile::kIO>(env, jint{-1}, [&]() -> jint {
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        const uint8_t* memory = DirectRange(env, buffer, offset, length);
        if (memory == nullptr) {
            return -1;
        }
        return pipe->Write(memory, static_cast<uint64_t>(length));
    });
}

JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doReadB(JNIEnv* env, jclass, jlong handle,
                                                            jbyteArray array, jint offset,
                                                            jint length) {
    return RunFrame<Profile::kIO>(env, jint{-1}, [&]() -> jint {
        eskfoundation::jni::TransferBuffer buffer(length);
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        // The range is checked before the read: bytes taken from the pipe that cannot be
        // stored would be lost.
        if (array == nullptr) {
            eskfoundation::jni::ThrowJava(env, kNullPointerException, "array");
            return -1;
        }
        const jsize size = env->GetArrayLength(array);
        if (!RangeFits(offset, length, size)) {
            ThrowRange(env, kArrayIndexOutOfBoundsException, offset, length, size);
            return -1;
        }
        const int32_t count = pipe->Read(buffer.Data(), static_cast<uint64_t>(length));
        if (count <= 0) {
            return -1;
        }
        env->SetByteArrayRegion(array, offset, count,
                                reinterpret_cast<const jbyte*>(buffer.Data()));
        return count;
    });
}

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_Pipe_doWriteB(JNIEnv* env, jclass, jlong handle,
                                                             jbyteArray array, jint offset,
                                                             jint length) {
    RunVoidFrame<Profile::kIO>(env, [&]() {
        eskfoundation::jni::TransferBuffer buffer(length);
        if (array == nullptr) {
            eskfoundation::jni::ThrowJava(env, kNullPointerException, "array");
            return;
        }
        env->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(buffer.Data()));
        if (jthrowable pending = env->ExceptionOccurred()) {
            // The range lies outside the array: nothing is written, the exception stays.
            env->DeleteLocalRef(pending);
            return;
        }
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        const uint8_t* rest = buffer.Data();
        int64_t left = length;
        while (left > 0) {
            const int32_t written = pipe->Write(rest, static_cast<uint64_t>(left));
            if (written <= 0) {
                // A write that takes nothing would repeat for ever.
                eskfoundation::base::RaiseException("WriteFile() took no bytes");
            }
            left -= written;
            rest += written;
        }
    });
}

JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doGetTimeout(JNIEnv* env, jclass,
                                                                 jlong handle) {
    return RunFrame<Profile::kTimeoutProperty>(env, jint{0}, [&]() -> jint {
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        return static_cast<jint>(pipe->GetTimeout() * 1000.0);
    });
}

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_Pipe_doSetTimeout(JNIEnv* env, jclass, jlong handle,
                                                                 jint milliseconds) {
    RunVoidFrame<Profile::kTimeoutProperty>(env, [&]() {
        const double seconds = milliseconds / 1000.0;
        CastHandle<IEskNamedPipe>(handle)->SetTimeout(seconds);
    });
}

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_Pipe_doFlush(JNIEnv* env, jclass, jlong handle) {
    RunVoidFrame<Profile::kDefault>(env, [&]() { CastHandle<IEskNamedPipe>(handle)->Flush(); });
}

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_Pipe_doClose(JNIEnv* env, jclass, jlong handle) {
    RunVoidFrame<Profile::kDefault>(env, [&]() { CastHandle<IEskNamedPipe>(handle)->Close(); });
}

}  // extern "C"
