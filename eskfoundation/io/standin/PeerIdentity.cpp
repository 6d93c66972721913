// The stand-in's peer identity: the process id and the user id that the kernel recorded for the
// connection, and the user's name from the system's account database.
#include "eskfoundation/io/PeerIdentity.h"

#include <StandinAccounts.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "eskfoundation/data/UTF16String.h"

namespace eskfoundation::io {

// One call for both facts, which the connection's credentials give together: the peer is the
// other end whichever end `pipe` is.
PeerIdentity PeerIdentity::Read(void* pipe, bool) noexcept {
    PeerIdentity peer;
    DWORD processId = 0;
    DWORD userId = 0;
    if (StandinGetNamedPipePeer(pipe, &processId, &userId)) {
        peer.processId_ = processId;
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
