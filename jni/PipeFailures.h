// The pipe failures that a program can act on, left pending as classes of the public API: each
// has the constructor (String pipeName, int errorCode, String systemMessage), and a Java layer
// without them gets java.io.IOException with the system's message (ThrowPipeFailure).
#pragma once

#include <jni.h>
#include <windows.h>

#include <cstdint>

#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/system/EskSysError.h"
#include "jni/CallFrame.h"

namespace eskfoundation::jni {

inline constexpr const char* kNoSuchPipeException = "quenbry/pipes/NoSuchPipeException";
inline constexpr const char* kPipeBusyException = "quenbry/pipes/PipeBusyException";
inline constexpr const char* kWrongPipeModeException = "quenbry/pipes/WrongPipeModeException";
inline constexpr const char* kPipeNameInUseException = "quenbry/pipes/PipeNameInUseException";

// Makes a server with `create`, or returns null with PipeNameInUseException pending when the
// name is taken: ERROR_ACCESS_DENIED is what a first instance meets when the name has one, and
// what any instance meets when the name's instances are of the other type. Every other failure
// raises as it is.
template <class Create>
io::IEskPipeServer* CreateServerOrReport(JNIEnv* env, jstring name, Create&& create) {
    try {
        return create();
    } catch (const system::EskSysError& error) {
        if (error.Code() != static_cast<int32_t>(ERROR_ACCESS_DENIED)) {
            throw;
        }
        ThrowPipeFailure(env, kPipeNameInUseException, name, error.Code(), error);
        return nullptr;
    }
}

}  // namespace eskfoundation::jni
