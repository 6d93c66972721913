// The factory functions behind the Java side's handles: the client ends and the servers of
// message pipes and byte-stream pipes. Each returns its new object autoreleased.
#pragma once

#include <cstdint>

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class IEskNamedPipe;
class IEskPipeServer;
struct PipeServerSettings;

// The client end of the message pipe `name` (the complete path), read and write, switched to
// message read mode. A null name raises EskNullPtr; a failed open or mode switch raises the
// system error (the opened pipe then goes with the caller's pool).
IEskNamedPipe* CreateMessagePipe(const data::IEskString* name);

// The client end of the pipe `name` in byte read mode, with `accessFlags` (0x1 read, 0x2
// write). A null name raises EskNullPtr, a failed open the system error.
IEskNamedPipe* CreateStreamPipe(const data::IEskString* name, int32_t accessFlags);

// A listening message server. Its first instance asks to be the first of the name, so that a
// second message server on a name already served fails. The sizes reach the system unchecked.
IEskPipeServer* CreateMessageServer(const data::IEskString* name, int32_t sendBufferSize,
                                    int32_t recvBufferSize);

// A listening byte-stream server. Negative sizes raise EskIllegalArgument "sendBufferSize < 0"
// or "recvBufferSize < 0", the send size tested first.
IEskPipeServer* CreateStreamServer(const data::IEskString* name, int32_t sendBufferSize,
                                   int32_t recvBufferSize);

// A listening server made with `settings`. Raises EskIllegalArgument for a pipe mode other than
// the message and stream modes ("pipeMode is neither message nor byte"), a negative size
// ("sendBufferSize < 0", "recvBufferSize < 0", the send size tested first), a backlog outside
// 1 to 255 ("backlog outside 1 to 255") or an instance limit outside 1 to 255 ("maxInstances
// outside 1 to 255"), and the system errors of making its first instance.
IEskPipeServer* CreateServer(const data::IEskString* name, const PipeServerSettings& settings);

}  // namespace eskfoundation::io
