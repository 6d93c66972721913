/*
 * Turns a pipe name and its options into a Windows client end or a listening server. Arguments are
 * tested before an object is constructed, so a refused call leaves no pipe behind. Clients opened
 * through OpenPipe connect first, then may have the server's account checked, and are switched to
 * message reads last. Servers get their settings in one constructor call. The functions share no
 * state, so they need no order among themselves.
 */
#include "eskfoundation/io/PipeFactory.h"

#include <windows.h>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/io/PipeServerSettings.h"
#include "eskfoundation/io/ServerSecurity.h"
#include "eskfoundation/io/WinNamedPipe.h"
#include "eskfoundation/io/WinPipeServer.h"
#include "eskfoundation/system/Sys.h"

namespace eskfoundation::io {

namespace {

// Read (0x1) and write (0x2) together.
constexpr int32_t kReadWrite = 3;
// Ties the mode constants to the Windows flags at compile time: message mode is 4 | 2 | 0 = 6,
// while byte mode is 0.
static_assert(kMessageServerMode == (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT));
static_assert(kStreamServerMode == (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT));

// Windows ignores the level unless SECURITY_SQOS_PRESENT is set too. Identification gives 0x100000
// | 0x10000 = 0x110000; anonymous adds 0, so there the presence bit alone carries the request.
DWORD SecurityFlags(Impersonation level) {
    switch (level) {
        case Impersonation::kAnonymous:
            return SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
        case Impersonation::kIdentification:
            return SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
        case Impersonation::kImpersonation:
            return SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION;
        case Impersonation::kDelegation:
            return SECURITY_SQOS_PRESENT | SECURITY_DELEGATION;
    }
    // Reached only by a number cast to the enum, such as 7; raising here stops the open before it
    // starts.
    base::RaiseIllegalArgument("impersonation level %d", static_cast<int32_t>(level));
}

}  // namespace

IEskNamedPipe* OpenPipe(const data::IEskString* name, bool message, const ClientAccess& access) {
    if (name == nullptr) {
        base::RaiseNullPtr();
    }
    WinNamedPipe* pipe = new WinNamedPipe(name, kReadWrite, SecurityFlags(access.impersonation));
    // The peer is known only once connected, so the test follows the open, yet comes before the
    // caller can send anything.
    if (access.sameUserServer && !pipe->Peer().IsCurrentAccount()) {
        // Closed at once, so that the server's instance is free for the next client.
        pipe->Close();
        // The code is passed explicitly because no system call has failed here.
        system::RaiseSysErrorFormat(ERROR_ACCESS_DENIED,
                                    "CreateFile('%S') failed: the server runs as another user",
                                    name->Characters());
    }
    // A client handle starts in byte read mode even on a message pipe, where reads could run
    // messages together.
    if (message) {
        // Only the read mode changes; the collection count and timeout are left alone.
        DWORD mode = PIPE_READMODE_MESSAGE;
        system::SysSetNamedPipeHandleState(static_cast<HANDLE>(pipe->Handle()), &mode, nullptr,
                                           nullptr);
    }
    return pipe;
}

IEskNamedPipe* CreateMessagePipe(const data::IEskString* name) {
    return OpenPipe(name, true, ClientAccess{});
}

IEskNamedPipe* CreateStreamPipe(const data::IEskString* name, int32_t accessFlags) {
    if (name == nullptr) {
        base::RaiseNullPtr();
    }
    return new WinNamedPipe(name, accessFlags);
}

IEskPipeServer* CreateMessageServer(const data::IEskString* name, int32_t sendBufferSize,
                                    int32_t recvBufferSize) {
    if (name == nullptr) {
        base::RaiseNullPtr();
    }
    return new WinPipeServer(name, sendBufferSize, recvBufferSize, kMessageServerMode, true);
}

IEskPipeServer* CreateStreamServer(const data::IEskString* name, int32_t sendBufferSize,
                                   int32_t recvBufferSize) {
    if (name == nullptr) {
        base::RaiseNullPtr();
    }
    if (sendBufferSize < 0) {
        base::RaiseIllegalArgument("sendBufferSize < 0");
    }
    if (recvBufferSize < 0) {
        base::RaiseIllegalArgument("recvBufferSize < 0");
    }
    return new WinPipeServer(name, sendBufferSize, recvBufferSize, kStreamServerMode, false);
}

IEskPipeServer* CreateServer(const data::IEskString* name, const PipeServerSettings& settings) {
    return CreateServer(name, settings, ServerAccess{});
}

IEskPipeServer* CreateServer(const data::IEskString* name, const PipeServerSettings& settings,
                             const ServerAccess& access) {
    if (name == nullptr) {
        base::RaiseNullPtr();
    }
    // Compared whole, not bit by bit: message type with byte reads (4) is refused.
    if (settings.pipeMode != kMessageServerMode && settings.pipeMode != kStreamServerMode) {
        base::RaiseIllegalArgument("pipeMode is neither message nor byte");
    }
    if (settings.sendBufferSize < 0) {
        base::RaiseIllegalArgument("sendBufferSize < 0");
    }
    if (settings.recvBufferSize < 0) {
        base::RaiseIllegalArgument("recvBufferSize < 0");
    }
    if (settings.backlog < 1 || settings.backlog > kMaxBacklog) {
        base::RaiseIllegalArgument("backlog outside 1 to 255");
    }
    // 255 is PIPE_UNLIMITED_INSTANCES, so the top value sets no fixed limit.
    if (settings.maxInstances < 1 || settings.maxInstances > 255) {
        base::RaiseIllegalArgument("maxInstances outside 1 to 255");
    }
    return new WinPipeServer(name, settings, access);
}

}  // namespace eskfoundation::io
