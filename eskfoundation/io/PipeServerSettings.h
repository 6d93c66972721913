// What a pipe server is made with: the pipe mode and buffer sizes of its instances, how many
// of them listen for clients at once, and the instance limit of the name.
#pragma once

#include <cstdint>

namespace eskfoundation::io {

struct PipeServerSettings {
    // The outgoing and incoming buffer sizes of every instance.
    int32_t sendBufferSize = 0;
    int32_t recvBufferSize = 0;
    // The pipe mode of every instance: 6 message, 0 byte.
    int32_t pipeMode = 0;
    // The server's first instance asks to be the first of the name.
    bool firstInstance = false;
    // How many instances wait for clients at once, 1 to kMaxBacklog: clients that arrive
    // together each find one while the server hands over the ones before them.
    int32_t backlog = 1;
    // The limit of instances of the name, 1 to 255 (255: none), as CreateNamedPipeW takes it.
    int32_t maxInstances = 255;
};

inline constexpr int32_t kMaxBacklog = 255;
// The two pipe modes of a server: PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, and bytes.
inline constexpr int32_t kMessageServerMode = 6;
inline constexpr int32_t kStreamServerMode = 0;

}  // namespace eskfoundation::io
