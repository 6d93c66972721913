// The translation of native failures into pending Java exceptions, shared by every frame.
#include "jni/CallFrame.h"

#include "eskfoundation/data/IEskString.h"

namespace eskfoundation::jni {

void ThrowJava(JNIEnv* env, const char* className, const char* utf8) noexcept {
    // A JNI call that failed may have left the virtual machine's own error pending; no further
    // JNI call but the exception functions is allowed then, so it is cleared and replaced.
    if (jthrowable pending = env->ExceptionOccurred()) {
        env->DeleteLocalRef(pending);
        env->ExceptionClear();
    }
    jclass type = env->FindClass(className);
    if (type == nullptr) {
        return;
    }
    env->ThrowNew(type, utf8);
    env->DeleteLocalRef(type);
}

void ThrowJava(JNIEnv* env, const char* className, const base::IEskException& exception) noexcept {
    const char* text = "";
    try {
        if (const data::IEskString* message = exception.Message()) {
            text = message->CString();
        }
    } catch (...) {
        // The UTF-8 conversion cannot fail by design; should its memory run out, the Java side
        // still gets an exception of the right class.
        text = "(native message unavailable)";
    }
    ThrowJava(env, className, text);
}

}  // namespace eskfoundation::jni
