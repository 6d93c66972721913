#include <gtest/gtest.h>

#include <string>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Cast.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"

using eskfoundation::Cast;
using eskfoundation::IEskType;
using eskfoundation::Ref;

namespace esktest {

class IChannelLike : public IEskType {};
class IPipeLike : public IChannelLike {};
class PipeLike final : public IPipeLike {};
class ServerLike final : public IEskType {};

}  // namespace esktest

namespace {

std::string Text(const eskfoundation::data::IEskString* string) {
    std::string text;
    for (int32_t i = 0; i < string->Length(); ++i) {
        text.push_back(static_cast<char>(string->CharAt(i)));
    }
    return text;
}

TEST(CastTest, NullGivesNullWithoutRaising) {
    IEskType* none = nullptr;
    EXPECT_EQ(Cast<esktest::IPipeLike>(none), nullptr);
    const IEskType* constNone = nullptr;
    EXPECT_EQ(Cast<esktest::IPipeLike>(constNone), nullptr);
}

TEST(CastTest, MatchingTypeGivesTheBorrowedInterface) {
    Ref<esktest::PipeLike> pipe(new esktest::PipeLike());
    IEskType* handle = pipe.Get();
    EXPECT_EQ(Cast<esktest::IPipeLike>(handle), pipe.Get());
    EXPECT_EQ(Cast<esktest::IChannelLike>(handle), pipe.Get()) << "any base along the way";
    const IEskType* constHandle = pipe.Get();
    EXPECT_EQ(Cast<esktest::PipeLike>(constHandle), pipe.Get());
    EXPECT_EQ(pipe->RefCount(), 1) << "Cast takes no reference";
}

TEST(CastTest, MismatchRaisesBadCastNamingBothClasses) {
    eskfoundation::base::AutoReleaseScope scope(eskfoundation::base::AutoReleasePool::Push());
    Ref<esktest::ServerLike> server(new esktest::ServerLike());
    IEskType* handle = server.Get();
    try {
        Cast<esktest::IPipeLike>(handle);
        FAIL() << "no exception";
    } catch (const eskfoundation::base::EskBadCast& exception) {
        EXPECT_EQ(Text(exception.Message()),
                  "Cannot cast <esktest::ServerLike> to <esktest::IPipeLike>");
    }
    EXPECT_EQ(server->RefCount(), 1);
}

}  // namespace
