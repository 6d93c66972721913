// The native methods of quenbry.pipes.impl.PipeSecurity: opens and servers with their security
// choices, and who is at the other end of a pipe.
#include <jni.h>

#include <cstdint>
#include <vector>

#include "eskfoundation/base/Cast.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/ServerSecurity.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "jni/CallFrame.h"
#include "jni/EskJavaError.h"
#include "jni/JavaString.h"
#include "jni/OpenClient.h"
#include "jni/ServerSettings.h"

using eskfoundation::io::IEskNamedPipe;
using eskfoundation::io::WinNamedPipe;
using eskfoundation::jni::CastHandle;
using eskfoundation::jni::NativePipeName;
using eskfoundation::jni::NativeString;
using eskfoundation::jni::OpenClient;
using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using eskfoundation::jni::ServerHandle;

namespace {

// The peer is known to the pipes the factories and Accept make, and to no other.
const eskfoundation::io::PeerIdentity& PeerOf(jlong handle) {
    // The identity comes back by reference, not as a copy: both callers read it at once inside
    // their own frame and keep nothing of it.
    return eskfoundation::Cast<WinNamedPipe>(CastHandle<IEskNamedPipe>(handle))->Peer();
}

// The names of `accounts`, each autoreleased in the current pool; a null element is refused.
std::vector<const eskfoundation::data::IEskString*> AccountNames(JNIEnv* env,
                                                                 jobjectArray accounts) {
    // The vector holds borrowed pointers, valid until the pool of the calling frame is popped.
    // Whoever needs an account for longer must retain or copy it.
    std::vector<const eskfoundation::data::IEskString*> names;
    // A null array counts as no accounts: the loop is skipped and the result is empty.
    const jsize count = accounts != nullptr ? env->GetArrayLength(accounts) : 0;
    for (jsize i = 0; i < count; ++i) {
        auto* account = static_cast<jstring>(env->GetObjectArrayElement(accounts, i));
        // This test comes before the null test because a failed fetch also returns null, and would
        // otherwise be reported as a null account.
        if (env->ExceptionCheck()) {
            eskfoundation::jni::RaiseJavaError("GetObjectArrayElement failed");
        }
        if (account == nullptr) {
            // The index counts from 0: for {"a", null} the message is "account 1 is null".
            eskfoundation::base::RaiseIllegalArgument("account %d is null", static_cast<int>(i));
        }
        names.push_back(NativeString(env, account));
        // NativeString has copied the units, so the reference can go. Without this, a long array
        // would pile up one local reference per element until the native method returns.
        env->DeleteLocalRef(account);
    }
    return names;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeSecurity_doOpen(JNIEnv* env, jclass,
                                                                    jstring name, jboolean message,
                                                                    jint impersonation,
                                                                    jboolean sameUserServer) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        eskfoundation::io::ClientAccess access;
        // The integer is cast unchanged, so the numbers Java passes have to be those of the
        // Impersonation enumerators.
        access.impersonation = static_cast<eskfoundation::io::Impersonation>(impersonation);
        access.sameUserServer = sameUserServer != JNI_FALSE;
        // The same mode goes to OpenClient and to OpenPipe: the first needs it to report
        // ERROR_INVALID_PARAMETER as WrongPipeModeException for message opens alone.
        return OpenClient(env, name, message != JNI_FALSE, [&] {
            return eskfoundation::io::OpenPipe(NativePipeName(env, name), message != JNI_FALSE,
                                               access);
        });
    });
}

// The settings as quenbry.pipes.impl.ServerFactory passes them (bit 0x1 of `flags`: the first
// instance must be the first of the name), and the access.
JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeSecurity_doCreateServer(
    JNIEnv* env, jclass, jstring name, jint pipeMode, jint sendBufferSize, jint recvBufferSize,
    jint backlog, jint maxInstances, jint flags, jboolean admitRemote, jstring descriptor,
    jobjectArray accounts) {
    return RunFrame<Profile::kDefault>(env, jlong{0}, [&]() -> jlong {
        // Settings and accounts are prepared outside CreateServerOrReport, so an access-denied
        // error there is not mistaken for a name in use.
        const eskfoundation::io::PipeServerSettings settings = eskfoundation::jni::ServerSettings(
            pipeMode, sendBufferSize, recvBufferSize, backlog, maxInstances, flags);
        const std::vector<const eskfoundation::data::IEskString*> names =
            AccountNames(env, accounts);
        eskfoundation::io::ServerAccess access;
        access.admitRemote = admitRemote != JNI_FALSE;
        access.descriptor = descriptor != nullptr ? NativeString(env, descriptor) : nullptr;
        // The access only points into the storage of `names`, which therefore has to stay alive
        // and unchanged until CreateServer returns.
        access.accounts = names.data();
        access.accountCount = names.size();
        // When the name is taken, the null server becomes handle 0 with the exception pending;
        // otherwise the handle owns a retained reference.
        return ServerHandle(eskfoundation::jni::CreateServerOrReport(env, name, [&] {
            return eskfoundation::io::CreateServer(NativePipeName(env, name), settings, access);
        }));
    });
}

JNIEXPORT jlong JNICALL Java_quenbry_pipes_impl_PipeSecurity_doPeerProcessId(JNIEnv* env, jclass,
                                                                             jlong handle) {
    // A jlong holds an unsigned 32-bit process id without a sign change: 0x80000000 stays
    // 2147483648, where a jint would turn negative.
    return RunFrame<Profile::kDefault>(
        env, jlong{0}, [&]() -> jlong { return static_cast<jlong>(PeerOf(handle).ProcessId()); });
}

JNIEXPORT jstring JNICALL Java_quenbry_pipes_impl_PipeSecurity_doPeerUser(JNIEnv* env, jclass,
                                                                          jlong handle) {
    return RunFrame<Profile::kDefault>(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        const eskfoundation::data::IEskString* user = PeerOf(handle).AccountName();
        // NewJavaString reads the length of its argument at once, so a missing account name is
        // tested first and reaches Java as null, without an exception.
        return user != nullptr ? eskfoundation::jni::NewJavaString(env, user) : nullptr;
    });
}

}  // extern "C"
