// The native methods of quenbry.pipes.impl.Pipe: transfers, timeout, flush, close and name of
// one pipe end, each in the call frame.
#include <jni.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/system/EskSysError.h"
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
// The first part of a longer message was read; the Java side turns it into a partial read. A
// Java layer without the class gets the IOException of the failed read instead.
constexpr const char* kMoreDataException = "quenbry/pipes/impl/MoreDataException";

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

// One read of up to `length` bytes into `memory`, whose count `deliver` stores where the caller
// wants it. Returns the count, 0 for an empty message, or -1 at the end of the stream. A message
// longer than `length` fills `memory` with its first part and fails with ERROR_MORE_DATA: that
// part is delivered too, before MoreDataException is left pending, so no byte taken from the
// pipe is lost and the rest of the message stays for the next read.
template <class Deliver>
jint ReadPart(JNIEnv* env, IEskNamedPipe* pipe, uint8_t* memory, jint length, Deliver&& deliver) {
    int32_t count = 0;
    try {
        count = pipe->Read(memory, static_cast<uint64_t>(length));
    } catch (const eskfoundation::system::EskSysError& error) {
        if (error.Code() != static_cast<int32_t>(ERROR_MORE_DATA)) {
            throw;
        }
        deliver(length);
        eskfoundation::jni::ThrowOwn(env, kMoreDataException, error);
        return length;
    }
    // Read gives 0 both for an empty message and for the end; only the pipe knows which.
    if (count == 0 && pipe->HasEnded()) {
        return -1;
    }
    deliver(count);
    return count;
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
        return ReadPart(env, pipe, memory, length, [](jint) {});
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
        return ReadPart(env, pipe, buffer.Data(), length, [&](jint count) {
            env->SetByteArrayRegion(array, offset, count,
                                    reinterpret_cast<const jbyte*>(buffer.Data()));
        });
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
        if (env->ExceptionCheck()) {
            // The range lies outside the array: nothing is written, the exception stays.
            return;
        }
        IEskNamedPipe* pipe = CastHandle<IEskNamedPipe>(handle);
        // One write: on a message pipe it is one message, which a second write would split in
        // two. Both kinds of pipe take a whole write or fail, so a short count is a failure.
        const int32_t written = pipe->Write(buffer.Data(), static_cast<uint64_t>(length));
        if (written != length) {
            eskfoundation::base::RaiseException("WriteFile() wrote %d of %d bytes", written,
                                                static_cast<int>(length));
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

// Beside the transfers: the bytes a read could take now without waiting, at most
// Integer.MAX_VALUE.
JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doAvailable(JNIEnv* env, jclass, jlong handle) {
    return RunFrame<Profile::kDefault>(env, jint{0}, [&]() -> jint {
        const uint32_t count = CastHandle<IEskNamedPipe>(handle)->Available();
        return static_cast<jint>(std::min<uint32_t>(count, 0x7FFFFFFFu));
    });
}

}  // extern "C"
