// The stand-in's peer identity: the process id and the user id that the kernel recorded for the
// connection, and the user's name from the system's account database.
#include "eskfoundation/io/PeerIdentity.h"

#include <StandinAccounts.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "eskfoundation/data/UTF16String.h"

namespace eskfoundation::io {

PeerIdentity PeerIdentity::Read(void* pipe, bool serverEnd) noexcept {
    PeerIdentity peer;
    ULONG processId = 0;
    const BOOL known = serverEnd ? GetNamedPipeClientProcessId(pipe, &processId)
                                 : GetNamedPipeServerProcessId(pipe, &processId);
    if (known) {
        peer.processId_ = processId;
    }
    DWORD userId = 0;
    if (StandinGetNamedPipePeerUser(pipe, &userId)) {
        std::memcpy(peer.account_, &userId, sizeof userId);
        peer.accountSize_ = sizeof userId;
    }
    return peer;
}

bool PeerIdentity::IsCurrentAccount() const {
    DWORD userId = 0;
    std::memcpy(&userId, account_, sizeof userId);
    return HasAccount() && userId == StandinGetCurrentUser();
}

data::IEskString* PeerIdentity::AccountName() const {
    if (!HasAccount()) {
        return nullptr;
    }
    DWORD userId = 0;
    std::memcpy(&userId, account_, sizeof userId);
    std::vector<WCHAR> name;
    // The database may change between the two calls: ask until the name fits.
    DWORD length = StandinGetAccountName(userId, nullptr, 0);
    do {
        name.resize(length);
        length = StandinGetAccountName(userId, name.data(), static_cast<DWORD>(name.size()));
    } while (length > name.size());
    return data::UTF16String::CreateAutoreleased(reinterpret_cast<const uint16_t*>(name.data()),
                                                 length);
}

}  // namespace eskfoundation::io
