// The settings of a server made by the natives that take them one by one from Java: the plain
// server factory's and the security natives'.
#pragma once

#include <jni.h>

#include "eskfoundation/io/PipeServerSettings.h"

namespace eskfoundation::jni {

// The bits of the flags argument; the Java side names the same values.
constexpr jint kFirstInstanceFlag = 0x1;

inline io::PipeServerSettings ServerSettings(jint pipeMode, jint sendBufferSize,
                                             jint recvBufferSize, jint backlog, jint maxInstances,
                                             jint flags) {
    io::PipeServerSettings settings;
    settings.pipeMode = pipeMode;
    settings.sendBufferSize = sendBufferSize;
    settings.recvBufferSize = recvBufferSize;
    settings.backlog = backlog;
    settings.maxInstances = maxInstances;
    settings.firstInstance = (flags & kFirstInstanceFlag) != 0;
    return settings;
}

}  // namespace eskfoundation::jni
