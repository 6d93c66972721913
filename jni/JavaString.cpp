#include "jni/JavaString.h"

#include <cstdint>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "jni/EskJavaError.h"

namespace eskfoundation::jni {
namespace {

// Strings without UTF-16 storage of up to this many units are copied through the stack.
constexpr int32_t kLocalUnits = 256;

// Ends the critical region exactly once, also when making the native string raises.
class CriticalChars {
public:
    CriticalChars(JNIEnv* env, jstring string, const jchar* chars) noexcept
        : env_(env), string_(string), chars_(chars) {}
    ~CriticalChars() { env_->ReleaseStringCritical(string_, chars_); }
    CriticalChars(const CriticalChars&) = delete;
    CriticalChars& operator=(const CriticalChars&) = delete;

private:
    JNIEnv* env_;
    jstring string_;
    const jchar* chars_;
};

}  // namespace

data::IEskString* NativeString(JNIEnv* env, jstring string) {
    if (string == nullptr) {
        return nullptr;
    }
    const jsize length = env->GetStringLength(string);
    const jchar* chars = env->GetStringCritical(string, nullptr);
    if (chars == nullptr) {
        RaiseJavaError("GetStringCritical failed");
    }
    // Only the copy into the new string happens inside the critical region: no JNI call, no
    // blocking.
    CriticalChars critical(env, string, chars);
    return data::UTF16String::CreateAutoreleased(reinterpret_cast<const uint16_t*>(chars), length);
}

data::IEskString* NativePipeName(JNIEnv* env, jstring name) {
    data::IEskString* native = NativeString(env, name);
    if (native != nullptr) {
        const uint16_t* units = native->DirectCharacters();
        for (int32_t i = 0, length = native->Length(); i < length; i++) {
            if (units[i] == 0) {
                base::RaiseIllegalArgument("pipe name contains NUL");
            }
        }
    }
    return native;
}

jstring NewJavaString(JNIEnv* env, const data::IEskString* string) {
    const int32_t length = string->Length();
    jstring result;
    if (const uint16_t* direct = string->DirectCharacters()) {
        result = env->NewString(reinterpret_cast<const jchar*>(direct), length);
    } else if (length > kLocalUnits) {
        result = env->NewString(reinterpret_cast<const jchar*>(string->Characters()), length);
    } else {
        uint16_t local[kLocalUnits];
        data::GetAllChars(string, local);
        result = env->NewString(reinterpret_cast<const jchar*>(local), length);
    }
    if (result == nullptr) {
        RaiseJavaError("NewString(%@) failed", string);
    }
    return result;
}

}  // namespace eskfoundation::jni
