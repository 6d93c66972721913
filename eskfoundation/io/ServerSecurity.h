// Who may open a pipe server's instances, and from where. By default a Windows server gives its
// instances a DACL of their own, which grants them to the account the server runs as, the
// system account and administrators and to nobody else, and refuses clients of other machines.
#pragma once

#include <windows.h>

#include <cstddef>

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

// The choices a server is made with; the strings are borrowed for the construction only.
struct ServerAccess {
    // Clients of other machines may connect too.
    bool admitRemote = false;
    // A whole security descriptor in SDDL, given to the instances as it is; null for the
    // server's own.
    const data::IEskString* descriptor = nullptr;
    // Further users or groups, by account name, that may open the instances for reading and
    // writing beside the default ones, though not make instances of the name themselves.
    const data::IEskString* const* accounts = nullptr;
    size_t accountCount = 0;
};

// Holds the security attributes that every instance of one server is created with.
class ServerSecurity {
public:
    // Raises EskIllegalArgument when both a descriptor and accounts are given, or a null
    // account; on Windows the system error of the call that fails (an account the system does
    // not know: ERROR_NONE_MAPPED; a descriptor it cannot read: ERROR_INVALID_PARAMETER). On
    // the stand-in, whose pipes admit their own user alone, a descriptor or any account raises
    // EskIllegalArgument.
    explicit ServerSecurity(const ServerAccess& access);
    ~ServerSecurity();
    ServerSecurity(const ServerSecurity&) = delete;
    ServerSecurity& operator=(const ServerSecurity&) = delete;

    // The flags that join the pipe mode: PIPE_REJECT_REMOTE_CLIENTS unless remote clients
    // are admitted.
    DWORD PipeModeFlags() const {
        return admitRemote_ ? PIPE_ACCEPT_REMOTE_CLIENTS : PIPE_REJECT_REMOTE_CLIENTS;
    }
    // For CreateNamedPipeW; valid while this object lives. Null where the system's pipes need
    // none (the stand-in).
    SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    bool admitRemote_;
    // Owned: LocalAlloc'd by the system's conversion on Windows.
    void* descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

}  // namespace eskfoundation::io
