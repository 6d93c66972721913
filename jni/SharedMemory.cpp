// The native methods of quenbry.pipes.impl.SharedMemory, added beside those of the peer classes:
// the switch of the shared-memory path for the pipes of one name, and where a pipe end's bytes
// go. Also the process's switch from the system property.
#include "jni/SharedMemory.h"

#include <cstring>

#include "eskfoundation/base/Cast.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/SharedMemoryPath.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "jni/CallFrame.h"
#include "jni/EskJavaError.h"
#include "jni/JavaString.h"

using eskfoundation::io::IEskNamedPipe;
using eskfoundation::io::SharedMemoryPath;
using eskfoundation::io::WinNamedPipe;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::RunVoidFrame;

namespace eskfoundation::jni {

namespace {

// System.getProperty(name), or null with no exception left pending.
jstring ReadProperty(JNIEnv* env, const char* name) {
    jclass system = env->FindClass("java/lang/System");
    if (system == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    jmethodID getProperty =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = getProperty != nullptr ? env->NewStringUTF(name) : nullptr;
    jstring value = nullptr;
    if (key != nullptr) {
        value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
        env->DeleteLocalRef(key);
    }
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        value = nullptr;
    }
    env->DeleteLocalRef(system);
    return value;
}

}  // namespace

void ApplySharedMemoryProperty(JavaVM* vm) {
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        return;
    }
    jstring value = ReadProperty(env, kSharedMemoryProperty);
    if (value == nullptr) {
        return;
    }
    const char* text = env->GetStringUTFChars(value, nullptr);
    if (text == nullptr) {
        env->ExceptionClear();
    } else {
        if (std::strcmp(text, "false") == 0) {
            SharedMemoryPath::SetForProcess(false);
        } else if (std::strcmp(text, "true") == 0) {
            SharedMemoryPath::SetForProcess(true);
        }
        env->ReleaseStringUTFChars(value, text);
    }
    env->DeleteLocalRef(value);
}

}  // namespace eskfoundation::jni

extern "C" {

JNIEXPORT void JNICALL Java_quenbry_pipes_impl_SharedMemory_doSetForName(JNIEnv* env, jclass,
                                                                         jstring name,
                                                                         jboolean on) {
    RunVoidFrame<Profile::kDefault>(
        env, [&] { SharedMemoryPath::SetForName(NativePipeName(env, name), on == JNI_TRUE); });
}

JNIEXPORT jstring JNICALL Java_quenbry_pipes_impl_SharedMemory_doPath(JNIEnv* env, jclass,
                                                                      jlong handle) {
    return RunFrame<Profile::kDefault>(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        const char* path = eskfoundation::Cast<WinNamedPipe>(CastHandle<IEskNamedPipe>(handle))
                               ->SharedMemoryReason();
        jstring text = env->NewStringUTF(path != nullptr ? path : "");
        if (text == nullptr) {
            eskfoundation::jni::RaiseJavaError("NewStringUTF failed");
        }
        return text;
    });
}

}  // extern "C"
