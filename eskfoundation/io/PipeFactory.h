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
struct ServerAccess;

// What a client lets the server do with its identity, as Windows names the levels: anonymous
// (the server learns nothing), identification (it learns who the client is), impersonation
// (it may act as the client on this machine), delegation (and on others).
enum class Impersonation : int32_t {
    kAnonymous = 0,
    kIdentification = 1,
    kImpersonation = 2,
    kDelegation = 3
};

// The security choices of a client's open.
struct ClientAccess {
    Impersonation impersonation = Impersonation::kIdentification;
    // Only a server that runs as this process's account will do; the open fails with the
    // system error ERROR_ACCESS_DENIED otherwise, and when the server's account is unknown.
    bool sameUserServer = false;
};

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

// CreateServer with `access` deciding who may open the instances and whether from other
// machines; raises what ServerSecurity raises besides.
IEskPipeServer* CreateServer(const data::IEskString* name, const PipeServerSettings& settings,
                             const ServerAccess& access);

// The client end of `name`, read and write, in message read mode when `message`, opened with
// `access`. A null name raises EskNullPtr; a failed open, mode switch or server check raises the
// system error. (CreateMessagePipe and CreateStreamPipe are this with the default access.)
IEskNamedPipe* OpenPipe(const data::IEskString* name, bool message, const ClientAccess& access);

}  // namespace eskfoundation::io
