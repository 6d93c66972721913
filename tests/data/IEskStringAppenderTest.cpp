/*
 * Checks two free functions that feed text to a string appender: one takes a string object, the
 * other a C string. A recording appender writes down the operation and arguments of each call
 * instead of building text, so the tests can see which operation the text went through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eskfoundation/data/IEskStringAppender.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "tests/data/StringTestSupport.h"

using eskfoundation::base::EskNullPtr;
using eskfoundation::data::AppendCString;
using eskfoundation::data::AppendString;
using eskfoundation::data::IEskString;
using eskfoundation::data::IEskStringAppender;
using eskfoundation::data::Range;
using esktest::ExpectRaise;

namespace {

// Records which operation each piece of text arrived through.
class RecordingAppender : public IEskStringAppender {
public:
    void AppendChars(const uint16_t*, size_t count) override {
        calls.push_back("chars " + std::to_string(count));
    }
    // Stores the whole string beside the range, so a wrong range shows even when the string is the
    // right one.
    void AppendRange(const IEskString* string, const Range& range) override {
        calls.push_back("range " + esktest::Text(string) + " " + std::to_string(range.start) + " " +
                        std::to_string(range.length));
    }
    void AppendBytes(const void*, size_t count, eskfoundation::util::IEskEncoding*) override {
        calls.push_back("bytes " + std::to_string(count));
    }
    void AppendASCII(const char* chars, size_t count) override {
        calls.push_back("ascii " + std::string(chars, count));
    }

    std::vector<std::string> calls;
};

class IEskStringAppenderTest : public esktest::PoolTest {};

TEST_F(IEskStringAppenderTest, AppendStringAppendsTheWholeRange) {
    RecordingAppender appender;
    AppendString(&appender, eskfoundation::impl::MakeLiteral("whole", 5));
    // An empty string still produces one call. Its text is empty, which is why the expected entry
    // has two spaces in a row.
    AppendString(&appender, eskfoundation::impl::MakeLiteral("", 0));
    EXPECT_EQ(appender.calls, (std::vector<std::string>{"range whole 0 5", "range  0 0"}));
    ExpectRaise<EskNullPtr>([&] { AppendString(&appender, nullptr); }, "");
    // Still 2, so the null string was refused before the appender was touched.
    EXPECT_EQ(appender.calls.size(), 2u);
}

TEST_F(IEskStringAppenderTest, AppendCStringAppendsUpToTheTerminator) {
    RecordingAppender appender;
    AppendCString(&appender, "text");
    AppendCString(&appender, "");
    EXPECT_EQ(appender.calls, (std::vector<std::string>{"ascii text", "ascii "}));
    ExpectRaise<EskNullPtr>([&] { AppendCString(&appender, nullptr); }, "");
    EXPECT_EQ(appender.calls.size(), 2u);
}

}  // namespace
