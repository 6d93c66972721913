// Stand-in only: its pipes admit their own user alone, so a server asked to admit other
// accounts or to carry a security descriptor is refused before anything is made.
#include <gtest/gtest.h>

#include "PipeFixture.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/io/ServerSecurity.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

using ServerSecurityStandinTest = PipeFixture;

// Calls io::CreateServer with access choices that it has to refuse, then with one that it has to
// accept, and checks the effect from the client's side. A refusal must be an EskIllegalArgument
// with the text of its row, and a client that then opens the same name must find nothing there.
// The accepted choice is followed through a whole connection: the server is made, a client opens,
// the server accepts it and one byte crosses.
TEST_F(ServerSecurityStandinTest, OtherAccountsAndDescriptorsAreRefused) {
    data::IEskString* group = String("staff");
    const data::IEskString* accounts[] = {group};
    const struct {
        const data::IEskString* descriptor;
        // The accounts array is handed over in all rows, so this count alone says whether accounts
        // are given. The last two rows share their descriptor and differ only here: with 0 the
        // general refusal is expected, with 1 the text about the two excluding each other, so the
        // check for both has to come before the check for either.
        size_t accountCount;
        const char* expected;
        const char* why;
    } rows[] = {
        {nullptr, 1,
         "pipes on this system admit the user who made them alone: no other account or "
         "security descriptor can be given",
         "a group to admit"},
        {String("D:P(A;;FA;;;WD)"), 0,
         "pipes on this system admit the user who made them alone: no other account or "
         "security descriptor can be given",
         "a descriptor"},
        {String("D:P(A;;FA;;;WD)"), 1,
         "a security descriptor and accounts to admit exclude each other", "both"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        for (bool message : {true, false}) {
            io::ServerAccess access;
            access.descriptor = row.descriptor;
            access.accounts = accounts;
            access.accountCount = row.accountCount;
            try {
                io::CreateServer(Name(), OneInstance(message), access);
                ADD_FAILURE() << "the server was made";
            } catch (const base::EskIllegalArgument& error) {
                EXPECT_EQ(Text(error), row.expected);
            }
            // Nothing was made: the name is not served.
            EXPECT_THROW(io::CreateStreamPipe(Name(), 3), io::EskFileNotFound);
        }
    }
}

TEST_F(ServerSecurityStandinTest, RemoteClientsChoiceLeavesLocalClientsServed) {
    io::ServerAccess access;
    access.admitRemote = true;
    io::IEskPipeServer* server = io::CreateServer(Name(), OneInstance(true), access);
    // The client opens before the server accepts, because the instance is there as soon as
    // CreateServer returns.
    io::IEskNamedPipe* client = io::CreateMessagePipe(Name());
    io::IEskNamedPipe* accepted = Accept(server);
    accepted->SetTimeout(kPipeTimeout);
    ASSERT_EQ(client->Write("x", 1), 1);
    char byte = 0;
    EXPECT_EQ(accepted->Read(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
