// The handles of new objects and the client opens' translation of their failures, shared by the
// factories' natives.
#pragma once

#include <jni.h>
#include <windows.h>

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/system/EskSysError.h"
#include "jni/CallFrame.h"
#include "jni/PipeFailures.h"

namespace eskfoundation::jni {

// The factory's object is autoreleased in the call's pool; the retained reference is the one
// the handle owns once the pool is popped.
inline jlong ToHandle(IEskType* object) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(Retain(object)));
}

// The handle of a new server, or 0 with the failure pending.
inline jlong ServerHandle(io::IEskPipeServer* server) {
    return server != nullptr ? ToHandle(server) : 0;
}

// The class for a failed open of the client end, or null for a failure without one of its own.
// Nobody serves the name yet, or every instance has its client: a later open may succeed, which
// the Java side's open with a wait relies on. A message open fails with ERROR_INVALID_PARAMETER
// only where the pipe refuses the message read mode, being a byte pipe: CreateFile reports a
// bad name with codes of its own.
inline const char* OpenFailureClass(int32_t code, bool message) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return kNoSuchPipeException;
        case ERROR_PIPE_BUSY:
            return kPipeBusyException;
        case ERROR_INVALID_PARAMETER:
            return message ? kWrongPipeModeException : nullptr;
        default:
            return nullptr;
    }
}

// Opens the client end with `open`. The failures of OpenFailureClass are left pending as their
// classes; every other failure raises as it is.
template <class Open>
jlong OpenClient(JNIEnv* env, jstring name, bool message, Open&& open) {
    try {
        return ToHandle(open());
    } catch (const system::EskSysError& error) {
        const char* className = OpenFailureClass(error.Code(), message);
        if (className == nullptr) {
            throw;
        }
        ThrowPipeFailure(env, className, name, error.Code(), error);
        return 0;
    }
}

}  // namespace eskfoundation::jni
