/*
 * Pins down which exception class and message each raise function produces, and who owns the
 * message and the stack trace. The main test runs a table of small functions, catches what they
 * throw through the common IEskException base and compares the runtime class and text. Further
 * tests follow the reference counts while exceptions are built, copied and destroyed. The logging
 * test runs in a child process, because its result can be seen only in what is written to standard
 * error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "tests/util/ChildOutput.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/Range.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/util/BackTrace.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/Log.h"
#include "jni/EskJavaError.h"

using eskfoundation::IEskType;
using eskfoundation::Ref;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using namespace eskfoundation::base;

namespace esktest {

// Only its typeid is used, as the target of the failed cast; the object being cast is an Other.
class Target : public IEskType {};
class Other : public IEskType {};

}  // namespace esktest

namespace {

// Keeps the low char of each character, so it suits the ASCII messages compared here and would
// garble others.
std::string Text(const eskfoundation::data::IEskString* string) {
    std::string text;
    for (int32_t i = 0; i < string->Length(); ++i) {
        text.push_back(static_cast<char>(string->CharAt(i)));
    }
    return text;
}

// One table row. The type is held by reference, which is fine because type_info objects live until
// the program ends. The message must not be null; an exception without text is expected to give
// "".
struct RaiseCase {
    const char* why;
    std::function<void()> raise;
    const std::type_info& type;
    const char* message;
};

TEST(ExceptionsTest, EveryRaiseFunctionThrowsItsClassAndMessage) {
    AutoReleaseScope scope(AutoReleasePool::Push());
    // One lambda captures this by reference, so it has to outlive the loop that calls the table's
    // functions.
    Ref<esktest::Other> other(new esktest::Other());
    const RaiseCase cases[] = {
        {"out of memory", [] { RaiseOutOfMemory(); }, typeid(EskOutOfMemory), "Out of memory"},
        {"null pointer", [] { RaiseNullPtr(); }, typeid(EskNullPtr), ""},
        {"bad cast", [&] { RaiseBadCast(typeid(esktest::Target), other.Get()); },
         typeid(EskBadCast), "Cannot cast <esktest::Other> to <esktest::Target>"},
        {"illegal argument", [] { RaiseIllegalArgument("timeout < 0"); },
         typeid(EskIllegalArgument), "timeout < 0"},
        {"illegal argument, formatted", [] { RaiseIllegalArgument("%s=%d", "size", -3); },
         typeid(EskIllegalArgument), "size=-3"},
        {"illegal state", [] { RaiseIllegalState("IEskPipeServer already closed"); },
         typeid(EskIllegalState), "IEskPipeServer already closed"},
        {"out of range", [] { RaiseOutOfRange("at %u", 7u); }, typeid(EskOutOfRange), "at 7"},
        {"plain exception", [] { RaiseException("IEskString::CString failed"); },
         typeid(EskException), "IEskString::CString failed"},
        {"time-out", [] { eskfoundation::io::RaiseTimeOut("Pipe operation timed out"); },
         typeid(eskfoundation::io::EskTimeOut), "Pipe operation timed out"},
        {"java error",
         [] {
             // The %@ directive takes an object and inserts its text. The literal's length, 4,
             // counts the characters of "pipe" without the terminator.
             eskfoundation::jni::RaiseJavaError("NewString(%@) failed",
                                                eskfoundation::impl::MakeLiteral("pipe", 4));
         },
         typeid(eskfoundation::jni::EskJavaError), "NewString(pipe) failed"},
        {"index in range",
         [] {
             // A Range is a start and a length, while the message shows start and end: 2 + 3 gives
             // the 5 in [2:5].
             RaiseIndexOutOfBounds(5, Range{2, 3});
         },
         typeid(EskOutOfRange), "Index out of bounds 5  [2:5]"},
        {"numbers are the low 32 bits",
         [] {
             // The start 0x100000005 keeps 5 in its low 32 bits. The end is 0x100000005 +
             // 0xFFFFFFFF = 0x200000004, which keeps 4, so the end shown is below the start.
             RaiseIndexOutOfBounds(0, Range{0x100000005ull, 0xFFFFFFFFull});
         },
         typeid(EskOutOfRange), "Index out of bounds 0  [5:4]"},
        {"bad index", [] { RaiseBadIndex(5, 3); }, typeid(EskOutOfRange),
         "Index out of bounds 5  [0:3]"},
        {"negative index", [] { RaiseBadIndex(-1, 3); }, typeid(EskOutOfRange),
         "Index out of bounds -1  [0:3]"},
        {"range running past the end shows its end",
         [] {
             // The start 2 lies inside the size 3, so the end is the offending index: 2 + 4 = 6.
             RaiseBadRange(Range{2, 4}, 3);
         },
         typeid(EskOutOfRange), "Index out of bounds 6  [0:3]"},
        {"range starting past the end shows its start",
         [] {
             // The start 7 is already past the size 3, so it is reported instead of the end, 8.
             RaiseBadRange(Range{7, 1}, 3);
         },
         typeid(EskOutOfRange), "Index out of bounds 7  [0:3]"},
        {"range starting at the end shows its start",
         [] {
             // The boundary case: a start equal to the size counts as outside, so 3 is reported
             // and not the end, 4.
             RaiseBadRange(Range{3, 1}, 3);
         },
         typeid(EskOutOfRange), "Index out of bounds 3  [0:3]"},
        {"negative length", [] { RaiseBadLength(-1, "data"); }, typeid(EskIllegalArgument),
         "length < 0"},
        {"null data", [] { RaiseBadLength(4, nullptr); }, typeid(EskNullPtr), ""},
        {"a bad format replaces the exception", [] { RaiseIllegalState("%y"); },
         typeid(EskIllegalArgument), "Invalid format spec"},
    };
    for (const RaiseCase& row : cases) {
        SCOPED_TRACE(row.why);
        try {
            row.raise();
            // Does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const IEskException& exception) {
            // typeid on a reference gives the runtime class, so a class derived from the expected
            // one would fail the row too.
            EXPECT_EQ(typeid(exception), row.type) << typeid(exception).name();
            // Must come before Text, which follows the pointer without a check.
            ASSERT_NE(exception.Message(), nullptr) << "even an empty message is a string";
            EXPECT_EQ(Text(exception.Message()), row.message);
        }
    }
}

TEST(ExceptionsTest, LiteralMessagesComeFromTheCache) {
    try {
        RaiseOutOfMemory();
    } catch (const EskOutOfMemory& exception) {
        // Compares pointers, not text: the message has to be the very object MakeLiteral returns
        // for the same characters. 13 is the length of "Out of memory".
        EXPECT_EQ(exception.Message(), eskfoundation::impl::MakeLiteral("Out of memory", 13));
    }
    try {
        RaiseNullPtr();
    } catch (const EskNullPtr& exception) {
        EXPECT_EQ(exception.Message(), eskfoundation::impl::MakeLiteral("", 0));
    }
}

TEST(ExceptionsTest, ExceptionOwnsAReferenceToItsMessage) {
    // The count of this message is followed throughout: 1 here, 2 with the exception, 3 with its
    // copy, then back to 2 and 1 as the two are destroyed.
    Ref<UTF16String> message = eskfoundation::util::FormatString("owned %d", 1);
    EXPECT_EQ(message->RefCount(), 1);
    {
        EskIllegalState exception(message.Get());
        EXPECT_EQ(exception.Message(), message.Get()) << "an immutable string clones to itself";
        EXPECT_EQ(message->RefCount(), 2);
        {
            ASSERT_NE(exception.StackTrace(), nullptr) << "the trace is captured on construction";
            // Read as a baseline, since the test makes no assumption about how many owners the
            // trace has already; the copy must add exactly one.
            const int32_t traceOwners = exception.StackTrace()->RefCount();
            EskIllegalState copy(exception);
            EXPECT_EQ(copy.Message(), message.Get());
            EXPECT_EQ(copy.StackTrace(), exception.StackTrace()) << "copies share the trace";
            EXPECT_EQ(copy.StackTrace()->RefCount(), traceOwners + 1);
            EXPECT_EQ(message->RefCount(), 3);
        }
        EXPECT_EQ(message->RefCount(), 2);
    }
    EXPECT_EQ(message->RefCount(), 1);
}

// A null passed to the constructor is kept as null, unlike RaiseNullPtr, whose message is an empty
// string.
TEST(ExceptionsTest, NullMessageStaysNull) {
    EskException exception(nullptr);
    EXPECT_EQ(exception.Message(), nullptr);
    EskException copy(exception);
    EXPECT_EQ(copy.Message(), nullptr);
}

TEST(ExceptionsTest, FormattedMessageIsReleasedWhenTheExceptionEnds) {
    // The raise function's own reference goes as it unwinds; the exception's goes with it.
    const IEskType* seen = nullptr;
    try {
        RaiseIllegalArgument("gone %d", 2);
    } catch (const EskIllegalArgument& exception) {
        seen = exception.Message();
        EXPECT_EQ(seen->RefCount(), 1) << "only the exception holds the message";
    }
    // Shows that the handler ran. The exception has ended by now, so the pointer may be compared
    // but must not be followed.
    EXPECT_NE(seen, nullptr);
}

// The log goes to the process's standard error handle, so the records are read in a child
// process whose standard error the test framework collects. The record at Debug comes first:
// the pattern, anchored at the start of the output, shows that it wrote nothing.
TEST(ExceptionsDeathTest, LogWritesClassAndMessageUpToTheThreshold) {
    // In this style the child starts the test program afresh and runs this test up to the
    // death-test statement, instead of carrying on from a fork of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AutoReleaseScope scope(AutoReleasePool::Push());
            try {
                // The two messages differ in word and number, so the output tells which record was
                // written.
                RaiseIllegalState("hidden %d", 4);
            } catch (const IEskException& exception) {
                exception.Log(eskfoundation::util::LogLevel::Debug);
            }
            try {
                RaiseIllegalState("logged %d", 3);
            } catch (const IEskException& exception) {
                exception.Log(eskfoundation::util::LogLevel::Error);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        esktest::ContainsPattern(
            "^[0-9: -]+ : ERROR eskfoundation::base::EskIllegalState: logged 3\r\nTrace: "));
}

}  // namespace
