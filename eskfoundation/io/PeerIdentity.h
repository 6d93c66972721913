// Who is at the other end of a connected pipe: its process and the account it runs as, taken
// from what the system recorded for the connection and read when the pipe connects. Nothing
// the peer sends can change them.
#pragma once

#include <cstdint>

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class PeerIdentity {
public:
    // Unknown process, unknown account.
    PeerIdentity() = default;

    // Reads the peer of the connected `pipe` handle now: the client for a server's end, the
    // server for a client's end. Never raises: what the system will not tell (the peer's
    // process has gone, or its token may not be read) stays unknown.
    static PeerIdentity Read(void* pipe, bool serverEnd) noexcept;

    // The peer's process id; 0 when the system did not tell it.
    uint64_t ProcessId() const { return processId_; }
    bool HasAccount() const { return accountSize_ != 0; }
    // Whether the peer runs as the account this process runs as; false when unknown.
    bool IsCurrentAccount() const;
    // The account's name, DOMAIN\name on Windows and the user name on the stand-in, looked up
    // now and left autoreleased in the current pool; null when the account is unknown. Raises
    // only when the name cannot be built (memory).
    data::IEskString* AccountName() const;

private:
    // Room for the largest Windows SID; the stand-in keeps a user id in its first four bytes.
    static constexpr uint32_t kAccountCapacity = 68;

    uint64_t processId_ = 0;
    uint32_t accountSize_ = 0;
    uint8_t account_[kAccountCapacity] = {};
};

}  // namespace eskfoundation::io
