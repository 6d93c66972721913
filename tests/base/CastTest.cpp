/*
 * Checks which pointer Cast hands back, what it raises on a mismatch, and that it leaves the
 * reference count alone. A small class tree supplies the objects: a chain of counted interfaces,
 * an unrelated counted class, and classes that add an uncounted interface as a second base.
 * Objects go in through IEskType handles, so that their runtime class has to decide the outcome.
 * The table in the last test holds the two-argument form of Cast to the result of dynamic_cast.
 */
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

// The chain has two interface levels above PipeLike, so a cast can stop at a middle base as well
// as at the nearest one.
class IChannelLike : public IEskType {};
class IPipeLike : public IChannelLike {};
class PipeLike final : public IPipeLike {};
class ServerLike final : public IEskType {};

// A second interface beside the counted one, so that its subobject lies at another address than
// the object's IEskType and a conversion that forgets the adjustment shows.
class ILabelled {
public:
    // Has to be noexcept(false): the destructors of IEskType classes may throw, and a class
    // deriving from both could not override a destructor that promises not to.
    virtual ~ILabelled() noexcept(false) = default;
    virtual const char* Label() const = 0;
};

class UsualPipe : public IPipeLike, public ILabelled {
public:
    const char* Label() const override { return "usual"; }
};

class DerivedPipe final : public UsualPipe {
public:
    const char* Label() const override { return "derived"; }
};

// Implements ILabelled without being a UsualPipe, so a cast that expects UsualPipe first must
// still find the interface here.
class OtherLabelled final : public IEskType, public ILabelled {
public:
    const char* Label() const override { return "other"; }
};

}  // namespace esktest

namespace {

// Narrows each character to a char, which keeps ASCII text intact; the expected messages here are
// all ASCII.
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
    // Declared first, so it is destroyed last, after the server's Ref.
    eskfoundation::base::AutoReleaseScope scope(eskfoundation::base::AutoReleasePool::Push());
    Ref<esktest::ServerLike> server(new esktest::ServerLike());
    IEskType* handle = server.Get();
    try {
        Cast<esktest::IPipeLike>(handle);
        FAIL() << "no exception";
    } catch (const eskfoundation::base::EskBadCast& exception) {
        // The handle is typed IEskType*, yet the message must name the object's runtime class,
        // followed by the target.
        EXPECT_EQ(Text(exception.Message()),
                  "Cannot cast <esktest::ServerLike> to <esktest::IPipeLike>");
    }
    EXPECT_EQ(server->RefCount(), 1);
}

// The form with an expected class must give what the general cast gives, for the expected class
// itself, for classes derived from it and for every other class, errors included.
TEST(CastTest, ExpectedClassFirstGivesWhatTheGeneralCastGives) {
    eskfoundation::base::AutoReleaseScope scope(eskfoundation::base::AutoReleasePool::Push());
    Ref<esktest::UsualPipe> usual(new esktest::UsualPipe());
    Ref<esktest::DerivedPipe> derived(new esktest::DerivedPipe());
    Ref<esktest::OtherLabelled> other(new esktest::OtherLabelled());
    Ref<esktest::ServerLike> server(new esktest::ServerLike());
    const struct {
        IEskType* object;
        const char* label;  // the converted object's label, or nullptr for a null result
        const char* error;  // the EskBadCast message, or nullptr when none is raised
        const char* why;
    } rows[] = {
        {usual.Get(), "usual", nullptr, "the expected class itself"},
        {derived.Get(), "derived", nullptr, "a class derived from the expected one"},
        {other.Get(), "other", nullptr, "another class that implements the target"},
        {server.Get(), nullptr, "Cannot cast <esktest::ServerLike> to <esktest::ILabelled>",
         "a class that does not implement the target"},
        {nullptr, nullptr, nullptr, "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        try {
            // The first template argument is the target, the second the class expected to turn up
            // most readily.
            esktest::ILabelled* converted =
                Cast<esktest::ILabelled, esktest::UsualPipe>(row.object);
            EXPECT_EQ(row.error, nullptr) << "no exception";
            // Both sides are ILabelled pointers, so a result without the base adjustment would
            // differ in address here.
            EXPECT_EQ(converted, dynamic_cast<esktest::ILabelled*>(row.object));
            if (row.label == nullptr) {
                EXPECT_EQ(converted, nullptr);
            } else {
                // An ASSERT leaves the test on failure, so Label() is not called through null.
                ASSERT_NE(converted, nullptr);
                EXPECT_STREQ(converted->Label(), row.label);
            }
        } catch (const eskfoundation::base::EskBadCast& exception) {
            // Stops a row that expected no error before its null text reaches the string
            // comparison below.
            ASSERT_NE(row.error, nullptr) << Text(exception.Message());
            EXPECT_EQ(Text(exception.Message()), row.error);
        }
        if (row.object != nullptr) {
            EXPECT_EQ(row.object->RefCount(), 1) << "Cast takes no reference";
        }
    }
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((Cast<esktest::IPipeLike, esktest::UsualPipe>(usual.Get())),
              static_cast<esktest::IPipeLike*>(usual.Get()))
        << "the target may also be a base on the counted side";
}

}  // namespace
