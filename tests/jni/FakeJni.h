// A JNI environment without a virtual machine: the functions the bridge calls, over fake Java
// objects, recording every call in order so that tests can assert the frame's sequence.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace esktest {

// Every fake Java object starts with its kind, so that the fake functions can tell them apart.
enum class Kind { kClass, kString, kArray, kBuffer, kThrowable, kObject };

// Base of the fake objects. Its address is what the code under test holds as a jobject, and the
// fake functions cast that address straight back to the derived struct. This works because
// FakeObject is the single, first base, so base and derived pointers have the same value.
struct FakeObject {
    explicit FakeObject(Kind k) : kind(k) {}
    Kind kind;
};

struct FakeString : FakeObject {
    explicit FakeString(std::u16string s) : FakeObject(Kind::kString), text(std::move(s)) {}
    std::u16string text;
};

// The bytes start as zeros and are signed, as jbyte is.
struct FakeArray : FakeObject {
    explicit FakeArray(size_t size) : FakeObject(Kind::kArray), bytes(size) {}
    std::vector<int8_t> bytes;
};

// An exception object made by NewObject: its class, and the constructor's arguments (a pipe
// name, a code, a message) as the bridge's pipe failures pass them.
struct FakeThrowable : FakeObject {
    FakeThrowable() : FakeObject(Kind::kThrowable) {}
    std::string className;
    std::u16string pipeName;
    jint code = 0;
    std::string message;
};

// With direct false it plays a heap ByteBuffer, which JNI reports through a null address and a
// capacity of -1.
struct FakeBuffer : FakeObject {
    FakeBuffer(size_t size, bool isDirect)
        : FakeObject(Kind::kBuffer), bytes(size), direct(isDirect) {}
    std::vector<uint8_t> bytes;
    bool direct;
};

class FakeJni {
public:
    FakeJni() {
        table_.FindClass = &FindClass;
        table_.ThrowNew = &ThrowNew;
        table_.ExceptionOccurred = &ExceptionOccurred;
        table_.ExceptionCheck = &ExceptionCheck;
        table_.ExceptionClear = &ExceptionClear;
        table_.DeleteLocalRef = &DeleteLocalRef;
        table_.NewString = &NewString;
        table_.GetStringLength = &GetStringLength;
        table_.GetStringCritical = &GetStringCritical;
        table_.ReleaseStringCritical = &ReleaseStringCritical;
        table_.GetArrayLength = &GetArrayLength;
        table_.GetByteArrayRegion = &GetByteArrayRegion;
        table_.SetByteArrayRegion = &SetByteArrayRegion;
        table_.GetDirectBufferAddress = &GetDirectBufferAddress;
        table_.GetDirectBufferCapacity = &GetDirectBufferCapacity;
        table_.GetMethodID = &GetMethodID;
        table_.NewStringUTF = &NewStringUTF;
        table_.NewObjectV = &NewObjectV;
        table_.Throw = &Throw;
        table_.NewGlobalRef = &NewGlobalRef;
        table_.DeleteGlobalRef = &DeleteGlobalRef;
        table_.GetObjectClass = &GetObjectClass;
        table_.CallVoidMethodV = &CallVoidMethodV;
        holder_.env.functions = &table_;
        holder_.self = this;
    }
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* Env() { return &holder_.env; }

    // The calls made, in order, for example "FindClass java/io/IOException".
    std::vector<std::string> calls;
    // The pending exception: its class name and message; empty class when none.
    std::string pendingClass;
    std::string pendingMessage;
    // Test switches.
    bool failFindClass = false;
    // Classes whose name starts with this are missing, as in a Java layer without them.
    std::string missingClassPrefix;
    bool failGetMethodID = false;
    // The exception objects NewObject made, in order.
    std::deque<FakeThrowable> made;
    bool failNewString = false;
    bool failCritical = false;
    // When not -1, the length GetStringLength reports instead of the true one.
    jsize reportedLength = -1;
    // What the last NewString received.
    const jchar* newStringChars = nullptr;
    std::u16string newStringText;
    FakeString madeString{u""};
    // Counts the global references made and not yet deleted, when set; shared by the
    // environments of several threads, whose calls make and delete them.
    std::function<void(int)> globalRefs;
    // Receives the int arguments of each CallVoidMethod, when set (an operation's outcome).
    std::function<void(jint, jint)> voidCall;
    // Receives the arguments of each CallVoidMethod of a method taking an int and a long, when
    // set (an accept's outcome: the error and the new connection's handle).
    std::function<void(jint, jlong)> voidLongCall;

    static jobject Object(FakeObject* object) { return reinterpret_cast<jobject>(object); }

    // Replaces a pending exception without a check, so the fields describe the latest one.
    void Raise(const std::string& className, const std::string& message) {
        pendingClass = className;
        pendingMessage = message;
    }

private:
    // The env member must stay first: Self turns the JNIEnv pointer into a Holder pointer, which
    // is valid only while both have the same address.
    struct Holder {
        JNIEnv env;
        FakeJni* self;
    };

    static FakeJni* Self(JNIEnv* env) { return reinterpret_cast<Holder*>(env)->self; }
    template <class T>
    static T* As(jobject object) {
        return reinterpret_cast<T*>(object);
    }

    static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
        FakeJni* self = Self(env);
        self->calls.push_back(std::string("FindClass ") + name);
        if (self->failFindClass || (!self->missingClassPrefix.empty() &&
                                    std::string(name).rfind(self->missingClassPrefix, 0) == 0)) {
            self->Raise("java/lang/NoClassDefFoundError", name);
            return nullptr;
        }
        self->classNames_.push_back(name);
        // The class reference is the index of the name, plus one so that it is never null.
        return reinterpret_cast<jclass>(static_cast<intptr_t>(self->classNames_.size()));
    }

    // Reference 1 is classNames_[0]. A null reference, or a number FindClass did not give out,
    // makes at() throw std::out_of_range instead of naming a wrong class.
    static jint JNICALL ThrowNew(JNIEnv* env, jclass type, const char* message) {
        FakeJni* self = Self(env);
        const std::string& name = self->classNames_.at(reinterpret_cast<intptr_t>(type) - 1);
        self->calls.push_back("ThrowNew " + name + " " + message);
        self->Raise(name, message);
        return 0;
    }

    // Hands out the address of the same throwable_ for whatever is pending and leaves it pending.
    // DeleteLocalRef recognizes the reference by that address.
    static jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
        FakeJni* self = Self(env);
        self->calls.push_back("ExceptionOccurred");
        return self->pendingClass.empty() ? nullptr
                                          : reinterpret_cast<jthrowable>(&self->throwable_);
    }

    static jboolean JNICALL ExceptionCheck(JNIEnv* env) {
        FakeJni* self = Self(env);
        self->calls.push_back("ExceptionCheck");
        return self->pendingClass.empty() ? JNI_FALSE : JNI_TRUE;
    }

    static void JNICALL ExceptionClear(JNIEnv* env) {
        FakeJni* self = Self(env);
        self->calls.push_back("ExceptionClear");
        self->pendingClass.clear();
        self->pendingMessage.clear();
    }

    static void JNICALL DeleteLocalRef(JNIEnv* env, jobject object) {
        FakeJni* self = Self(env);
        const auto value = reinterpret_cast<intptr_t>(object);
        if (object == reinterpret_cast<jobject>(&self->throwable_)) {
            self->calls.push_back("DeleteLocalRef throwable");
        } else if (value < 1 || static_cast<size_t>(value) > self->classNames_.size()) {
            // Not a class reference: a string or an exception object of the fake's own.
            self->calls.push_back(reinterpret_cast<FakeObject*>(object)->kind == Kind::kString
                                      ? "DeleteLocalRef string"
                                      : "DeleteLocalRef object");
        } else {
            self->calls.push_back("DeleteLocalRef " +
                                  self->classNames_.at(reinterpret_cast<intptr_t>(object) - 1));
        }
    }

    static jstring JNICALL NewString(JNIEnv* env, const jchar* chars, jsize length) {
        FakeJni* self = Self(env);
        self->calls.push_back("NewString " + std::to_string(length));
        self->newStringChars = chars;
        // Takes length units rather than stopping at a NUL, so a NUL inside the string would show
        // up in the recorded text.
        self->newStringText.assign(reinterpret_cast<const char16_t*>(chars),
                                   static_cast<size_t>(length));
        if (self->failNewString) {
            self->Raise("java/lang/OutOfMemoryError", "fake");
            return nullptr;
        }
        self->madeString.text = self->newStringText;
        return reinterpret_cast<jstring>(&self->madeString);
    }

    // As -1 means that the true length is used, a test that wants a negative length must pick
    // another one, such as -2.
    static jsize JNICALL GetStringLength(JNIEnv* env, jstring string) {
        FakeJni* self = Self(env);
        self->calls.push_back("GetStringLength");
        return self->reportedLength != -1 ? self->reportedLength
                                          : static_cast<jsize>(As<FakeString>(string)->text.size());
    }

    // The log entry tells whether the caller passed a pointer for the copy flag. The result is the
    // string's own storage, valid while the FakeString lives and its text is unchanged.
    static const jchar* JNICALL GetStringCritical(JNIEnv* env, jstring string, jboolean* copy) {
        FakeJni* self = Self(env);
        self->calls.push_back(copy == nullptr ? "GetStringCritical" : "GetStringCritical copy");
        if (self->failCritical) {
            self->Raise("java/lang/OutOfMemoryError", "fake");
            return nullptr;
        }
        return reinterpret_cast<const jchar*>(As<FakeString>(string)->text.c_str());
    }

    static void JNICALL ReleaseStringCritical(JNIEnv* env, jstring, const jchar*) {
        Self(env)->calls.push_back("ReleaseStringCritical");
    }

    static jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
        Self(env)->calls.push_back("GetArrayLength");
        return static_cast<jsize>(As<FakeArray>(array)->bytes.size());
    }

    // The signs are checked first because a negative value would become huge as size_t. The sum is
    // made in size_t, where two jsize values cannot overflow. For size 10, start 4 with length 6
    // fits, as 10 <= 10, while start 5 with length 6 gives 11 and does not.
    static bool Fits(jsize start, jsize length, size_t size) {
        return start >= 0 && length >= 0 && static_cast<size_t>(start) + length <= size;
    }

    // A range that does not fit copies nothing, not even the part inside the array. The function
    // returns void, so the pending exception is the caller's only sign of failure.
    static void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                           jbyte* buffer) {
        FakeJni* self = Self(env);
        self->calls.push_back("GetByteArrayRegion " + std::to_string(start) + " " +
                              std::to_string(length));
        FakeArray* fake = As<FakeArray>(array);
        if (!Fits(start, length, fake->bytes.size())) {
            self->Raise("java/lang/ArrayIndexOutOfBoundsException", "region");
            return;
        }
        std::memcpy(buffer, fake->bytes.data() + start, static_cast<size_t>(length));
    }

    static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                           const jbyte* buffer) {
        FakeJni* self = Self(env);
        self->calls.push_back("SetByteArrayRegion " + std::to_string(start) + " " +
                              std::to_string(length));
        FakeArray* fake = As<FakeArray>(array);
        if (!Fits(start, length, fake->bytes.size())) {
            self->Raise("java/lang/ArrayIndexOutOfBoundsException", "region");
            return;
        }
        std::memcpy(fake->bytes.data() + start, buffer, static_cast<size_t>(length));
    }

    static void* JNICALL GetDirectBufferAddress(JNIEnv* env, jobject buffer) {
        Self(env)->calls.push_back("GetDirectBufferAddress");
        FakeBuffer* fake = As<FakeBuffer>(buffer);
        return fake->direct ? fake->bytes.data() : nullptr;
    }

    static jlong JNICALL GetDirectBufferCapacity(JNIEnv* env, jobject buffer) {
        Self(env)->calls.push_back("GetDirectBufferCapacity");
        FakeBuffer* fake = As<FakeBuffer>(buffer);
        return fake->direct ? static_cast<jlong>(fake->bytes.size()) : -1;
    }

    const std::string& ClassName(jclass type) const {
        return classNames_.at(static_cast<size_t>(reinterpret_cast<intptr_t>(type) - 1));
    }

    static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass type, const char* name,
                                         const char* signature) {
        FakeJni* self = Self(env);
        self->calls.push_back("GetMethodID " + self->ClassName(type) + " " + name + signature);
        if (self->failGetMethodID) {
            self->Raise("java/lang/NoSuchMethodError", name);
            return nullptr;
        }
        if (std::string(signature) == "(IJ)V") {
            return reinterpret_cast<jmethodID>(&self->intLongMethod_);
        }
        return reinterpret_cast<jmethodID>(&self->method_);
    }

    static jstring JNICALL NewStringUTF(JNIEnv* env, const char* utf) {
        FakeJni* self = Self(env);
        self->calls.push_back(std::string("NewStringUTF ") + utf);
        self->utfStrings_.emplace_back(std::u16string(utf, utf + std::strlen(utf)));
        return reinterpret_cast<jstring>(&self->utfStrings_.back());
    }

    static jobject JNICALL NewObjectV(JNIEnv* env, jclass type, jmethodID, va_list args) {
        FakeJni* self = Self(env);
        FakeThrowable& made = self->made.emplace_back();
        made.className = self->ClassName(type);
        auto* name = reinterpret_cast<FakeString*>(va_arg(args, jstring));
        made.pipeName = name != nullptr ? name->text : u"";
        made.code = va_arg(args, jint);
        auto* message = reinterpret_cast<FakeString*>(va_arg(args, jstring));
        made.message.assign(message->text.begin(), message->text.end());
        self->calls.push_back("NewObject " + made.className + " " + std::to_string(made.code));
        return reinterpret_cast<jobject>(&made);
    }

    static jint JNICALL Throw(JNIEnv* env, jthrowable object) {
        FakeJni* self = Self(env);
        auto* thrown = reinterpret_cast<FakeThrowable*>(object);
        self->calls.push_back("Throw " + thrown->className);
        self->Raise(thrown->className, thrown->message);
        return 0;
    }

    static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
        FakeJni* self = Self(env);
        self->calls.push_back("NewGlobalRef");
        if (self->globalRefs) {
            self->globalRefs(1);
        }
        return object;
    }

    static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject) {
        FakeJni* self = Self(env);
        self->calls.push_back("DeleteGlobalRef");
        if (self->globalRefs) {
            self->globalRefs(-1);
        }
    }

    static jclass JNICALL GetObjectClass(JNIEnv* env, jobject) {
        FakeJni* self = Self(env);
        self->calls.push_back("GetObjectClass");
        self->classNames_.push_back("object");
        return reinterpret_cast<jclass>(static_cast<intptr_t>(self->classNames_.size()));
    }

    static void JNICALL CallVoidMethodV(JNIEnv* env, jobject, jmethodID method, va_list args) {
        FakeJni* self = Self(env);
        const jint first = va_arg(args, jint);
        if (method == reinterpret_cast<jmethodID>(&self->intLongMethod_)) {
            const jlong handle = va_arg(args, jlong);
            self->calls.push_back("CallVoidMethod " + std::to_string(first) + " long");
            if (self->voidLongCall) {
                self->voidLongCall(first, handle);
            }
            return;
        }
        const jint second = va_arg(args, jint);
        self->calls.push_back("CallVoidMethod " + std::to_string(first) + " " +
                              std::to_string(second));
        if (self->voidCall) {
            self->voidCall(first, second);
        }
    }

    JNINativeInterface_ table_{};
    Holder holder_{};
    std::vector<std::string> classNames_;
    FakeObject throwable_{Kind::kThrowable};
    int method_ = 0;
    int intLongMethod_ = 0;
    std::deque<FakeString> utfStrings_;
};

}  // namespace esktest
