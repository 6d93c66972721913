// The frame every native method but PipeBase.release runs in: the call's autorelease pool, the
// handle cast, and the translation of native failures into pending Java exceptions.
#pragma once

#include <jni.h>

#include <cstdint>
#include <exception>
#include <new>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Cast.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeServer.h"

namespace eskfoundation::jni {

// Which native exceptions a method translates, into which Java class.
enum class Profile {
    // EskTimeOut becomes java.net.SocketTimeoutException, any other failure java.io.IOException.
    kIO,
    // Any failure becomes java.lang.RuntimeException.
    kTimeoutProperty,
    // Any failure becomes java.io.IOException.
    kDefault,
};

inline constexpr const char* kIOException = "java/io/IOException";
inline constexpr const char* kSocketTimeoutException = "java/net/SocketTimeoutException";
inline constexpr const char* kRuntimeException = "java/lang/RuntimeException";
inline constexpr const char* kIllegalArgumentException = "java/lang/IllegalArgumentException";
inline constexpr const char* kOutOfMemoryError = "java/lang/OutOfMemoryError";

// Leaves a `className` exception with `utf8` as its message pending. A Java exception already
// pending (the virtual machine's own report of a failed JNI call) is replaced. When the class
// cannot be found, the virtual machine's error for the failed lookup stays pending instead.
void ThrowJava(JNIEnv* env, const char* className, const char* utf8) noexcept;

// Leaves a `className` exception pending with the native exception's message, every UTF-16 unit
// of it as it is (passed as modified UTF-8); a null message gives an empty one. Uses the current
// pool for the text, so it runs before the pop.
void ThrowJava(JNIEnv* env, const char* className, const base::IEskException& exception) noexcept;

// Leaves an exception of one of this library's own classes pending (`className` with its
// String constructor). A Java layer without that class gets java.io.IOException with the same
// message instead: the virtual machine's error for the failed lookup is cleared first.
void ThrowOwn(JNIEnv* env, const char* className, const base::IEskException& exception) noexcept;

// Leaves a pipe failure that a program can act on pending: a `className` object made by its
// (String pipeName, int errorCode, String systemMessage) constructor, with `pipeName` as Java
// passed it, the error's code and its message. Falls back as ThrowOwn does, with the error's
// message alone, when the class or that constructor is missing or cannot be made.
void ThrowPipeFailure(JNIEnv* env, const char* className, jstring pipeName, int32_t code,
                      const base::IEskException& error) noexcept;

// The IOException translation of the default and I/O profiles.
inline void ThrowIOException(JNIEnv* env, const base::IEskException& exception) noexcept {
    ThrowJava(env, kIOException, exception);
}

// The Java class a profile gives to failures other than a timeout.
constexpr const char* ProfileClass(Profile profile) {
    return profile == Profile::kTimeoutProperty ? kRuntimeException : kIOException;
}

// The class of the objects behind the handles of interface T: the factories and Accept make
// only these. CastHandle tests it first, which spares the hierarchy walk of a dynamic_cast on
// every call.
template <class T>
struct HandleClass;
template <>
struct HandleClass<io::IEskNamedPipe> {
    using Type = io::WinNamedPipe;
};
template <>
struct HandleClass<io::IEskPipeServer> {
    using Type = io::WinPipeServer;
};

// The handle's object as the interface T (borrowed). A wrong object raises EskBadCast; a zero
// handle, which the Java side should never pass, raises EskIllegalArgument "handle is 0"
// instead of giving the body a null interface.
template <class T>
T* CastHandle(jlong handle) {
    T* object = Cast<T, typename HandleClass<T>::Type>(
        reinterpret_cast<IEskType*>(static_cast<intptr_t>(handle)));
    if (object == nullptr) {
        base::RaiseIllegalArgument("handle is 0");
    }
    return object;
}

// Runs `body` in the frame of `profile` and returns its result, or `failure` after a
// translation. The pool is pushed before the guarded region, the catch clauses run while it is
// still pushed (the message text lives in it), and the pop comes last on every path.
//
// Nothing escapes into the virtual machine. Failures that are not IEskException are translated
// as the last resort: std::bad_alloc becomes java.lang.OutOfMemoryError "Out of memory", another
// std::exception the profile's class with its what() text, anything else the profile's class
// with "Unexpected native failure". Should Push or Pop themselves fail (their allocations), the
// same translation follows once the scope has let the pool go.
template <Profile profile, class Result, class Body>
Result RunFrame(JNIEnv* env, Result failure, Body&& body) noexcept {
    try {
        base::AutoReleasePool* pool = base::AutoReleasePool::Push();
        base::AutoReleaseScope scope(pool);
        Result result = failure;
        try {
            result = body();
        } catch (const io::EskTimeOut& exception) {
            ThrowJava(env,
                      profile == Profile::kIO ? kSocketTimeoutException : ProfileClass(profile),
                      exception);
        } catch (const base::IEskException& exception) {
            ThrowJava(env, ProfileClass(profile), exception);
        } catch (const std::bad_alloc&) {
            ThrowJava(env, kOutOfMemoryError, "Out of memory");
        } catch (const std::exception& exception) {
            ThrowJava(env, ProfileClass(profile), exception.what());
        } catch (...) {
            ThrowJava(env, ProfileClass(profile), "Unexpected native failure");
        }
        // Through the pool's own class, whose Pop is inline, rather than through the scope.
        scope.Clear();
        pool->Pop();
        return result;
    } catch (const std::bad_alloc&) {
        ThrowJava(env, kOutOfMemoryError, "Out of memory");
    } catch (const std::exception& exception) {
        ThrowJava(env, ProfileClass(profile), exception.what());
    } catch (...) {
        ThrowJava(env, ProfileClass(profile), "Unexpected native failure");
    }
    return failure;
}

// RunFrame for methods without a result.
template <Profile profile, class Body>
void RunVoidFrame(JNIEnv* env, Body&& body) noexcept {
    RunFrame<profile>(env, 0, [&body]() {
        body();
        return 0;
    });
}

}  // namespace eskfoundation::jni
