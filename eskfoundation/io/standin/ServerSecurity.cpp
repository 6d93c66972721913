// The stand-in's server security: its pipes admit the user who made them and nobody else, and
// no other machine can reach them, so nothing is attached to the instances. Other accounts
// cannot be admitted: the pipes live in a directory only their user may enter, and opening it
// to a group would let that group make and hold instances of every name of the user.
#include "eskfoundation/io/ServerSecurity.h"

#include "eskfoundation/base/Exceptions.h"

namespace eskfoundation::io {

ServerSecurity::ServerSecurity(const ServerAccess& access)
    : admitRemote_(access.admitRemote), descriptor_(nullptr), attributes_{} {
    if (access.descriptor != nullptr && access.accountCount > 0) {
        base::RaiseIllegalArgument(
            "a security descriptor and accounts to admit exclude each other");
    }
    if (access.descriptor != nullptr || access.accountCount > 0) {
        base::RaiseIllegalArgument(
            "pipes on this system admit the user who made them alone: no other account or "
            "security descriptor can be given");
    }
}

ServerSecurity::~ServerSecurity() = default;

}  // namespace eskfoundation::io
