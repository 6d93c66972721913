// The translation of native failures into pending Java exceptions, shared by every frame.
#include "jni/CallFrame.h"

#include <cstdint>

#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/IEskString.h"

namespace eskfoundation::jni {
namespace {

// The message as ThrowNew reads it: modified UTF-8, each UTF-16 unit on its own in one to three
// bytes and NUL as two. Standard UTF-8 writes a character beyond U+FFFF as four bytes, which the
// virtual machine misreads as four characters and then cuts the message short. The text lives
// in the current pool.
const char* ModifiedUtf8(const data::IEskString& message) {
    const size_t length = static_cast<size_t>(message.Length());
    auto* units = static_cast<uint16_t*>(
        base::AllocateTemporary((length + 1) * sizeof(uint16_t), base::Malloc::Instance()));
    data::GetAllChars(&message, units);
    auto* text =
        static_cast<uint8_t*>(base::AllocateTemporary(length * 3 + 1, base::Malloc::Instance()));
    uint8_t* out = text;
    for (size_t i = 0; i < length; i++) {
        const uint16_t unit = units[i];
        if (unit != 0 && unit < 0x80) {
            *out++ = static_cast<uint8_t>(unit);
        } else if (unit < 0x800) {
            *out++ = static_cast<uint8_t>(0xC0 | (unit >> 6));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        } else {
            *out++ = static_cast<uint8_t>(0xE0 | (unit >> 12));
            *out++ = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
            *out++ = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        }
    }
    *out = 0;
    return reinterpret_cast<const char*>(text);
}

// The exception's message as ThrowNew reads it, in the current pool; empty for a null message.
const char* MessageText(const base::IEskException& exception) noexcept {
    try {
        if (const data::IEskString* message = exception.Message()) {
            return ModifiedUtf8(*message);
        }
        return "";
    } catch (...) {
        // Should the memory for the text run out, the Java side still gets an exception of the
        // right class.
        return "(native message unavailable)";
    }
}

// ThrowJava's steps; false when the class cannot be found, with the lookup's error pending.
bool ThrowIfFound(JNIEnv* env, const char* className, const char* utf8) noexcept {
    // A JNI call that failed may have left the virtual machine's own error pending; no further
    // JNI call but the exception functions is allowed then, so it is cleared and replaced.
    if (jthrowable pending = env->ExceptionOccurred()) {
        env->DeleteLocalRef(pending);
        env->ExceptionClear();
    }
    jclass type = env->FindClass(className);
    if (type == nullptr) {
        return false;
    }
    env->ThrowNew(type, utf8);
    env->DeleteLocalRef(type);
    return true;
}

}  // namespace

void ThrowJava(JNIEnv* env, const char* className, const char* utf8) noexcept {
    ThrowIfFound(env, className, utf8);
}

void ThrowJava(JNIEnv* env, const char* className, const base::IEskException& exception) noexcept {
    ThrowJava(env, className, MessageText(exception));
}

void ThrowOwn(JNIEnv* env, const char* className, const base::IEskException& exception) noexcept {
    const char* text = MessageText(exception);
    if (!ThrowIfFound(env, className, text)) {
        // ThrowJava clears the lookup's NoClassDefFoundError before it throws.
        ThrowJava(env, kIOException, text);
    }
}

void ThrowPipeFailure(JNIEnv* env, const char* className, jstring pipeName, int32_t code,
                      const base::IEskException& error) noexcept {
    const char* text = MessageText(error);
    if (jthrowable pending = env->ExceptionOccurred()) {
        env->DeleteLocalRef(pending);
        env->ExceptionClear();
    }
    bool thrown = false;
    if (jclass type = env->FindClass(className)) {
        const jmethodID make =
            env->GetMethodID(type, "<init>", "(Ljava/lang/String;ILjava/lang/String;)V");
        jstring message = make != nullptr ? env->NewStringUTF(text) : nullptr;
        if (message != nullptr) {
            if (auto failure = static_cast<jthrowable>(
                    env->NewObject(type, make, pipeName, static_cast<jint>(code), message))) {
                thrown = env->Throw(failure) == 0;
                env->DeleteLocalRef(failure);
            }
            env->DeleteLocalRef(message);
        }
        env->DeleteLocalRef(type);
    }
    if (!thrown) {
        // ThrowJava clears what the failed step left pending.
        ThrowJava(env, kIOException, text);
    }
}

}  // namespace eskfoundation::jni
