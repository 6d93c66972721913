/*
 * Checks the printf-like formatter, whose output goes to a string appender, against tables of
 * formats and expected text. Numeric directives follow the C runtime; strings, characters,
 * pointers and objects have rules of their own, and %@ and %& print an object's description and
 * its class name. A faulty directive raises an exception but leaves the text before it in the
 * builder. Most tests go through the Format helper, and the fixture keeps an autorelease pool open
 * around each of them for the strings that ClassName returns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/DataWrapper.h"
#include "eskfoundation/data/IEskData.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/thread/TLS.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/IEskCloning.h"
#include "eskfoundation/util/IEskEncoding.h"
#include "eskfoundation/util/UTF8.h"
#include "jni/EskJavaError.h"

namespace formattest {

// A counted class in a named namespace, so that its qualified name is known.
class Sample : public eskfoundation::IEskType {
public:
    void Describe(eskfoundation::data::IEskStringAppender* appender) const override {
        // Formats from inside a format: an outer %@ calls this with the same appender, and the
        // inner call must not disturb the arguments still waiting in the outer one.
        eskfoundation::util::AppendFormat(appender, "Sample(%d, %@)", 7,
                                          eskfoundation::impl::MakeLiteral("nested", 6));
    }
};

// Its description fails half-way, as an appender that runs out of memory would.
class Faulty : public eskfoundation::IEskType {
public:
    void Describe(eskfoundation::data::IEskStringAppender* appender) const override {
        // Appended before the failure, so a test can see that partial output stays in the
        // appender.
        appender->AppendASCII("half", 4);
        eskfoundation::base::RaiseIllegalState("describe failed");
    }
};

// Not counted: %& also names exceptions and other polymorphic objects.
struct Failure : std::runtime_error {
    Failure() : std::runtime_error("failure") {}
};

}  // namespace formattest

namespace {

using eskfoundation::Ref;
using eskfoundation::base::EskIllegalArgument;
using eskfoundation::base::EskNullPtr;
using eskfoundation::data::UTF16String;
using eskfoundation::impl::UTF16BuilderT;
using eskfoundation::util::AppendFormat;

// Turns UTF-16 units into a plain string for comparison. A unit above 0x7F is reported as a
// failure, because the cast would cut it to some other character.
std::string Narrow(const uint16_t* units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_LT(units[i], 0x80) << "narrow only ASCII";
        text.push_back(static_cast<char>(units[i]));
    }
    return text;
}

template <class Builder>
std::string Contents(const Builder& builder) {
    return Narrow(builder.Buffer(), static_cast<size_t>(builder.Length()));
}

// Arguments are taken by value, so arrays arrive as pointers, just as they would in a direct
// variadic call. The 255 of the builder does not limit the text: one test below gets 256
// characters back.
template <class... Args>
std::string Format(const char* format, Args... args) {
    UTF16BuilderT<255> builder;
    AppendFormat(&builder, format, args...);
    return Contents(builder);
}

// Builds the expected text with the runtime's own snprintf: 16 upper-case digits, with 0X in front
// for the alternate form.
std::string Address(const void* pointer, bool prefix) {
    char text[32];
    std::snprintf(text, sizeof(text), prefix ? "0X%016llX" : "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// Runs the format, expecting EskIllegalArgument with `message` and `before` already appended.
template <class... Args>
void ExpectBadFormat(const std::string& message, const std::string& before, const char* format,
                     Args... args) {
    SCOPED_TRACE(format);
    UTF16BuilderT<255> builder;
    try {
        AppendFormat(&builder, format, args...);
        ADD_FAILURE() << "no exception";
    } catch (const EskIllegalArgument& e) {
        const eskfoundation::data::IEskString* text = e.Message();
        ASSERT_NE(text, nullptr);
        std::string got;
        for (int32_t i = 0; i < text->Length(); ++i)
            got.push_back(static_cast<char>(text->CharAt(i)));
        EXPECT_EQ(got, message);
    }
    // Checked after the exception, to show that the text written before the faulty directive is
    // neither taken back nor followed by more.
    EXPECT_EQ(Contents(builder), before);
}

class FormatTest : public ::testing::Test {
protected:
    // Opened before each test body, since ClassName hands out strings that only the pool holds.
    // They stay valid until TearDown pops it, so no test may keep one longer or release it.
    void SetUp() override { pool_ = eskfoundation::base::AutoReleasePool::Push(); }
    void TearDown() override { pool_->Pop(); }

private:
    eskfoundation::base::IEskAutoReleasePool* pool_ = nullptr;
};

// The runtime reads a directive's value as the directive says: under 'l' a long, which is 32 bits
// on Win64 (LLP64) and 64 bits on LP64 systems. The zero-extended low 32 bits of -1 therefore read
// back as -1 on Windows and as 4294967295 elsewhere.
constexpr const char* kLongOfMinusOne = sizeof(long) == 4 ? "-1" : "4294967295";

// The exponent's digits are the C runtime's: at least two in C99 runtimes (glibc, the Universal
// CRT), always three in the legacy msvcrt.dll that MinGW-w64 links by default.
#if defined(__MINGW32__) && !defined(_UCRT)
constexpr bool kThreeDigitExponent = true;
#else
constexpr bool kThreeDigitExponent = false;
#endif

TEST_F(FormatTest, IntegerDirectives) {
    const struct {
        const char* format;
        int value;
        const char* expected;
        const char* why;
    } rows[] = {
        {"%d", -1, "-1", "signed"},
        {"%u", -1, "4294967295", "the low 32 bits, unsigned"},
        {"%i", 42, "42", "i is d"},
        {"%4d", 3, "   3", "width pads with blanks"},
        {"%-4d|", 3, "3   |", "left aligned"},
        {"%04d", 7, "0007", "a leading zero of the width fills with zeros"},
        {"%02d", 5, "05", "two digits"},
        {"%02x", 10, "0a", "lower-case hex"},
        {"%X", 0xBEEF, "BEEF", "upper-case hex"},
        {"%o", 8, "10", "octal"},
        {"%#x", 255, "0xff", "alternate form"},
        {"%+d", 5, "+5", "sign flag"},
        {"% d", 5, " 5", "blank flag"},
        {"%.3d", 5, "005", "precision of an integer"},
        {"%ld", -1, kLongOfMinusOne, "l does not widen: the low 32 bits, zero-extended"},
        {"%lld", -2, "4294967294", "nor does ll"},
        {"%lu", 12, "12", "l with u"},
        {"%hd", 65537, "1", "h is the runtime's"},
        {"%000000000005d", 7, "00007", "a directive of 14 characters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The value goes in as an int in each row, also under l and ll. -2 is 0xFFFFFFFE in 32
        // bits, and widened with zeros it prints as 4294967294. 65537 is 0x10001, of which h keeps
        // the low 16 bits, giving 1.
        EXPECT_EQ(Format(row.format, row.value), row.expected);
    }
}

TEST_F(FormatTest, CharacterDirectives) {
    UTF16BuilderT<255> builder;
    // %c keeps the low 8 bits of its argument, so 0x141 becomes 0x41, the letter A. %C keeps the
    // low 16, so 0x1263A becomes 0x263A. The width in %5c is accepted but adds no blanks.
    AppendFormat(&builder, "%c|%C|%c|%C|%5c", 0x141, 0x263A, 'z', 0x1263A, 'w');
    const uint16_t expected[] = {0x41, '|', 0x263A, '|', 'z', '|', 0x263A, '|', 'w'};
    // An assertion, because the loop below reads nine units and must not run on a shorter text.
    ASSERT_EQ(builder.Length(), 9) << "flags and width do not apply to characters";
    for (int i = 0; i < 9; ++i) EXPECT_EQ(builder.Buffer()[i], expected[i]) << i;
}

TEST_F(FormatTest, StringDirectives) {
    const struct {
        const char* format;
        const char* value;
        const char* expected;
        const char* why;
    } rows[] = {
        {"%s", "text", "text", "plain"},
        {"%5s", "ab", "   ab", "fill first"},
        {"%-5s|", "ab", "ab   |", "fill after"},
        {"%5s", nullptr, "(null)", "null, without fill"},
        {"%-9s|", nullptr, "(null)|", "null, without fill either way"},
        {"%.1s", "ab", "a", "precision cuts"},
        {"%.5s", "ab", "ab", "the text ends first"},
        {"%.s", "ab", "", "a lone dot is precision 0"},
        {"%4.1s", "xyz", "   x", "width and precision"},
        {"%2s", "long", "long", "no fill when the text is wider"},
        {"%20s", "x", "                   x", "more than one block of 16 blanks"},
        {"%-33s|", "x", "x                                |", "two blocks and a remainder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Precision is applied before width: %4.1s cuts xyz to x and then puts three blanks in
        // front. A width of 20 for one character needs 19 blanks, a block of 16 and 3 more. The
        // text for null ignores the width on either side.
        EXPECT_EQ(Format(row.format, row.value), row.expected);
    }
}

TEST_F(FormatTest, PrecisionStopsReadingTheText) {
    // There is no terminator, so the precision alone must stop the read after the third character.
    // Looking for the end of the text first would run past the array.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(Format("%.3s", unterminated), "abc");
    const uint16_t units[2] = {'u', 'v'};
    EXPECT_EQ(Format("%.2S", units), "uv");
}

TEST_F(FormatTest, WideStrings) {
    const uint16_t wide[] = {'w', 0x00E9, 'd', 0};
    UTF16BuilderT<255> builder;
    // Width and precision count UTF-16 units: %5S puts two blanks before the three units, and
    // %-4.2S keeps two units and puts two blanks after them. The null pointer is cast so that it
    // is passed with the width of a pointer.
    AppendFormat(&builder, "[%S][%5S][%-4.2S][%S]", wide, wide, wide,
                 static_cast<uint16_t*>(nullptr));
    // Compared as UTF-16, because the text holds a unit above 0x7F that Narrow would report.
    std::u16string got(reinterpret_cast<const char16_t*>(builder.Buffer()),
                       static_cast<size_t>(builder.Length()));
    EXPECT_EQ(got, u"[w\u00e9d][  w\u00e9d][w\u00e9  ][(null)]");
}

TEST_F(FormatTest, Pointers) {
    int object = 0;
    EXPECT_EQ(Format("%p", &object), Address(&object, false));
    // The plain form has no prefix, and the # flag adds the 0X.
    EXPECT_EQ(Format("%#p", &object), Address(&object, true));
    EXPECT_EQ(Format("%p", static_cast<void*>(nullptr)), "(null)");
    EXPECT_EQ(Format("%20p", static_cast<void*>(nullptr)), "(null)") << "no width for null";
}

TEST_F(FormatTest, ConversionNIsNeverWrittenThrough) {
    int target = 1234;
    // The standard conversion stores the number of characters written so far. Here the pointer is
    // taken from the arguments but nothing is stored through it and no text appears; a null
    // pointer prints like any other null.
    EXPECT_EQ(Format("a%nb", &target), "ab");
    EXPECT_EQ(target, 1234);
    EXPECT_EQ(Format("a%nb", static_cast<int*>(nullptr)), "a(null)b");
}

TEST_F(FormatTest, Floating) {
    EXPECT_EQ(Format("%.2f", 3.14159), "3.14");
    EXPECT_EQ(Format("%e", 1.5), kThreeDigitExponent ? "1.500000e+000" : "1.500000e+00");
    EXPECT_EQ(Format("%g|%G", 0.5, 1e-10), kThreeDigitExponent ? "0.5|1E-010" : "0.5|1E-10");
}

TEST_F(FormatTest, NumericOutputIsCutTo255Characters) {
    // The full text would be 299 zeros and then the 1, and the first 255 characters are all zeros.
    EXPECT_EQ(Format("%0300d", 1), std::string(255, '0')) << "the digit itself is cut off";
    std::string wide = Format("%.300f|", 1.0);
    // The number would take 302 characters and is cut to 255. The bar after it still appears and
    // makes 256, so the limit holds for one directive and not for the whole text.
    EXPECT_EQ(wide.size(), 256u);
    EXPECT_EQ(wide.substr(0, 2), "1.");
    EXPECT_EQ(wide.back(), '|');
}

TEST_F(FormatTest, ObjectDirectives) {
    formattest::Sample sample;
    // %& prints the qualified name of the class, while %@ calls the object's Describe.
    EXPECT_EQ(Format("%&", &sample), "formattest::Sample");
    EXPECT_EQ(Format("%@", &sample), "Sample(7, nested)");
    EXPECT_EQ(Format("%@", static_cast<eskfoundation::IEskType*>(nullptr)), "(null)");
    EXPECT_EQ(Format("%&", static_cast<eskfoundation::IEskType*>(nullptr)), "(null)");
    // The name has 18 characters and the description 17, so a width of 20 would have added blanks
    // to both.
    EXPECT_EQ(Format("%-20&|%20@|", &sample, &sample), "formattest::Sample|Sample(7, nested)|")
        << "no width for objects";
    eskfoundation::base::Malloc* malloc = eskfoundation::base::Malloc::Instance();
    // Malloc prints as its class name and its address in angle brackets, with the 0X prefix,
    // whereas the UTF8 object below describes itself by its encoding name.
    EXPECT_EQ(Format("%@", malloc), "<eskfoundation::base::Malloc " + Address(malloc, true) + ">");
    EXPECT_EQ(Format("%@ %&", eskfoundation::util::UTF8::Instance(),
                     eskfoundation::util::UTF8::Instance()),
              "UTF-8 eskfoundation::util::UTF8");
}

TEST_F(FormatTest, FailuresOfDescribePropagateUnchanged) {
    formattest::Faulty faulty;
    UTF16BuilderT<255> builder;
    try {
        AppendFormat(&builder, "before %@ after %d", &faulty, 1);
        ADD_FAILURE() << "no exception";
    } catch (const eskfoundation::base::EskIllegalState& e) {
        const eskfoundation::data::IEskString* message = e.Message();
        ASSERT_NE(message, nullptr);
        EXPECT_STREQ(message->CString(), "describe failed");
    }
    // Both the literal text and the half written by Describe stay. The rest of the format, with
    // its %d, is never reached.
    EXPECT_EQ(Contents(builder), "before half");
}

TEST_F(FormatTest, ClassNamesOfAnyPolymorphicObject) {
    formattest::Failure failure;
    // The static type is only the base class, so the expected name proves that %& looks up the
    // type of the object itself.
    const std::exception& asException = failure;
    EXPECT_EQ(Format("%&", &asException), "formattest::Failure");
    try {
        eskfoundation::base::RaiseNullPtr();
    } catch (const eskfoundation::base::IEskException& e) {
        // Caught through the interface, and still named after the class that was thrown.
        EXPECT_EQ(Format("%&", &e), "eskfoundation::base::EskNullPtr");
    }
}

TEST_F(FormatTest, ClassNameOfAType) {
    eskfoundation::data::IEskString* name =
        eskfoundation::util::ClassName(typeid(formattest::Sample));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->CString(), "formattest::Sample");
    EXPECT_EQ(name->RefCount(), 1) << "held by the pool";
    EXPECT_STREQ(eskfoundation::util::ClassName(typeid(eskfoundation::impl::EskLiteral))->CString(),
                 "eskfoundation::impl::EskLiteral");
    UTF16BuilderT<255> builder;
    // Takes an object where ClassName takes a type, and writes straight into the appender without
    // handing out a string.
    eskfoundation::util::AppendClassName(eskfoundation::base::Malloc::Instance(), &builder);
    EXPECT_EQ(Contents(builder), "eskfoundation::base::Malloc");
}

// The names that %& prints for the classes of the object core and of strings and data.
TEST_F(FormatTest, QualifiedNamesOfTheCoreClasses) {
    namespace esk = eskfoundation;
    // The type is held by reference because type_info cannot be copied. Objects named by typeid
    // live until the program ends, so the references stay good.
    const struct {
        const std::type_info& type;
        const char* name;
    } rows[] = {
        {typeid(esk::base::EskMemory), "eskfoundation::base::EskMemory"},
        {typeid(esk::IEskType), "eskfoundation::IEskType"},
        {typeid(esk::IEskBase), "eskfoundation::IEskBase"},
        {typeid(esk::base::IEskAutoReleasePool), "eskfoundation::base::IEskAutoReleasePool"},
        {typeid(esk::thread::TLS::Base), "eskfoundation::thread::TLS::Base"},
        {typeid(esk::base::AutoReleasePool), "eskfoundation::base::AutoReleasePool"},
        {typeid(esk::base::IEskException), "eskfoundation::base::IEskException"},
        {typeid(esk::base::EskException), "eskfoundation::base::EskException"},
        {typeid(esk::base::EskOutOfMemory), "eskfoundation::base::EskOutOfMemory"},
        {typeid(esk::base::EskNullPtr), "eskfoundation::base::EskNullPtr"},
        {typeid(esk::base::EskBadCast), "eskfoundation::base::EskBadCast"},
        {typeid(esk::base::EskIllegalArgument), "eskfoundation::base::EskIllegalArgument"},
        {typeid(esk::base::EskIllegalState), "eskfoundation::base::EskIllegalState"},
        {typeid(esk::base::EskOutOfRange), "eskfoundation::base::EskOutOfRange"},
        {typeid(esk::io::EskTimeOut), "eskfoundation::io::EskTimeOut"},
        {typeid(esk::jni::EskJavaError), "eskfoundation::jni::EskJavaError"},
        {typeid(esk::base::IEskAllocator), "eskfoundation::base::IEskAllocator"},
        {typeid(esk::base::Malloc), "eskfoundation::base::Malloc"},
        {typeid(esk::util::IEskCloning), "eskfoundation::util::IEskCloning"},
        {typeid(esk::data::IEskString), "eskfoundation::data::IEskString"},
        {typeid(esk::data::UTF16Base), "eskfoundation::data::UTF16Base"},
        {typeid(esk::data::UTF16String), "eskfoundation::data::UTF16String"},
        {typeid(esk::impl::EskASCIIWrapper), "eskfoundation::impl::EskASCIIWrapper"},
        {typeid(esk::impl::EskLiteral), "eskfoundation::impl::EskLiteral"},
        {typeid(esk::data::IEskStringAppender), "eskfoundation::data::IEskStringAppender"},
        {typeid(esk::impl::UTF16Builder), "eskfoundation::impl::UTF16Builder"},
        {typeid(esk::impl::UTF8Builder), "eskfoundation::impl::UTF8Builder"},
        {typeid(esk::util::IEskEncoding), "eskfoundation::util::IEskEncoding"},
        {typeid(esk::util::ASCII), "eskfoundation::util::ASCII"},
        {typeid(esk::util::UTF8), "eskfoundation::util::UTF8"},
        {typeid(esk::data::IEskData), "eskfoundation::data::IEskData"},
        {typeid(esk::data::DataWrapper), "eskfoundation::data::DataWrapper"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(eskfoundation::util::ClassName(row.type)->CString(), row.name);
    }
}

TEST_F(FormatTest, LiteralTextAndLineFeeds) {
    const struct {
        const char* format;
        const char* expected;
        const char* why;
    } rows[] = {
        {"100%% done", "100% done", "a doubled percent sign"},
        {"a\nb", "a\r\nb", "a line feed becomes CR LF"},
        {"a\n b", "a\r\n b", "text after the line feed"},
        {"end\n", "end\r\n", "a final line feed"},
        {"\n\n", "\r\n\r\n", "two in a row"},
        {"", "", "nothing"},
        {"tail %", "tail %", "a lone percent sign at the end is written"},
        {"crlf\r\n", "crlf\r\r\n", "a CR in the format is kept as it is"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The format is the only argument, so a row whose percent sign asked for a value would
        // have nothing to read.
        EXPECT_EQ(Format(row.format), row.expected);
    }
    // Only line feeds in the format itself become CR LF. The one inside the argument is copied as
    // it is, so the text has a bare line feed first and a CR LF at the end.
    EXPECT_EQ(Format("%s|\n", "x\ny"), "x\ny|\r\n") << "line feeds inside arguments stay";
}

TEST_F(FormatTest, BadDirectives) {
    // A star gets a message of its own, one for the width and one for the precision, and neither
    // argument is used up to fill in for it.
    ExpectBadFormat("'*' not supported as field width", "x", "x%*d", 5, 1);
    ExpectBadFormat("'*' not supported as field width", "", "%-*d", 5, 1);
    ExpectBadFormat("'*' not supported as field precision", "ok ", "ok %.*s", 2, "abc");
    const struct {
        const char* format;
        const char* before;
        const char* why;
    } rows[] = {
        {"%y", "", "not a conversion"},
        {"%I64d", "", "the I64 length prefix"},
        {"%l", "", "the format ends in a modifier"},
        {"ab%5", "ab", "the format ends in the width"},
        {"%0000000000005d", "", "15 characters"},
        {"%-+ #-+ #-+ #-+d", "", "flags count as characters"},
        {"%llllllllllllld", "", "so do modifiers"},
        {"%0", "", "the width's digit, then the end"},
        {"%5%", "", "% is no conversion letter after a width"},
        {"%$", "", "neither is $"},
        {"%2$d", "", "nor positional arguments"},
        {"%a", "", "hex floats are refused"},
        {"%F", "", "upper-case F is refused"},
        {"%hhd|%Z", "1|", "text before the faulty directive is already there"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Each row gets the same two integers, of which only the last has a valid directive to use
        // one: %hhd prints 1, the bar follows, and %Z then raises the error. The 15-character row
        // is one longer than the longest directive that IntegerDirectives accepts.
        ExpectBadFormat("Invalid format spec", row.before, row.format, 1, 2);
    }
}

TEST_F(FormatTest, MixedArgumentsAreConsumedInOrder) {
    const uint16_t wide[] = {'W', 0};
    // The values differ in kind and size, so a directive that took its argument with the wrong
    // type would spoil those after it. 2.375 with one decimal gives 2.4.
    EXPECT_EQ(
        Format("%s=%d %S %c %.1f %u %p", "k", 5, wide, 'c', 2.375, 6u, static_cast<void*>(nullptr)),
        "k=5 W c 2.4 6 (null)");
}

TEST_F(FormatTest, NullArguments) {
    UTF16BuilderT<255> builder;
    EXPECT_THROW(AppendFormat(&builder, nullptr), EskNullPtr);
    // The null format is refused before anything is written.
    EXPECT_EQ(builder.Length(), 0);
    EXPECT_THROW(AppendFormat(nullptr, "x"), EskNullPtr);
}

TEST_F(FormatTest, FormatStringMakesANewString) {
    Ref<UTF16String> string = eskfoundation::util::FormatString(
        "%s() failed <%d: %S>", "ReadFile", 109,
        reinterpret_cast<const uint16_t*>(u"The pipe has been ended."));
    // The caller holds the only reference, through Ref, so this string does not depend on the
    // pool.
    EXPECT_EQ(string->RefCount(), 1);
    EXPECT_EQ(Narrow(string->Characters(), static_cast<size_t>(string->Length())),
              "ReadFile() failed <109: The pipe has been ended.>");
    std::string longText(400, 'q');
    Ref<UTF16String> longer = eskfoundation::util::FormatString("[%s]", longText.c_str());
    // 400 characters and the two brackets: the cut at 255 that applies to numbers does not apply
    // to %s or to the string as a whole.
    EXPECT_EQ(longer->Length(), 402);
    // A faulty format raises the same exception as it does in AppendFormat, so no partial string
    // is returned.
    EXPECT_THROW(eskfoundation::util::FormatString("%y"), EskIllegalArgument);
}

}  // namespace
