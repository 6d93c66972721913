// The bounded formatter of the C runtime and the message texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "Internal.h"

namespace {

// Checks what vsnprintf_s and FormatMessageW write, return and leave as the last error, with most
// cases held in tables of rows. Format and Render turn their variadic arguments into the va_list
// that vsnprintf_s takes: Format leaves buffer, size and count to the test, while Render fixes
// them and hands back the text. Message wraps FormatMessageW in the same way. The last error
// belongs to the calling thread, so a test reads it before it makes another Win32 call that could
// replace it. The detail test first stores a detail and then fails with a code, in that order,
// before it asks for the text.
int Format(char* buffer, size_t size, size_t count, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The result is kept in a local because va_end has to run in this function before it returns.
    const int result = vsnprintf_s(buffer, size, count, format, arguments);
    va_end(arguments);
    return result;
}

TEST(VsnprintfTest, PointerDirectives) {
    const struct {
        const char* format;
        const void* pointer;
        const char* expected;
        const char* why;
    } rows[] = {
        {"%p", reinterpret_cast<void*>(0x1234abcdULL), "000000001234ABCD",
         "16 upper-case digits with leading zeros"},
        {"%#p", reinterpret_cast<void*>(0x1234abcdULL), "0X000000001234ABCD",
         "0X, then the digits"},
        {"%p", nullptr, "0000000000000000", "null is all zeros"},
        {"%p", reinterpret_cast<void*>(~0ULL), "FFFFFFFFFFFFFFFF", "all bits"},
        {"<%p>", reinterpret_cast<void*>(0xfULL), "<000000000000000F>", "text around it"},
        {"%20p", reinterpret_cast<void*>(1), "    0000000000000001", "width fills on the left"},
        {"%-20p|", reinterpret_cast<void*>(1), "0000000000000001    |", "- fills on the right"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        char buffer[64];
        // The longest expected text has 21 characters, so nothing is cut in 64 bytes and the
        // result must be the full length.
        const int result = Format(buffer, sizeof buffer, _TRUNCATE, row.format, row.pointer);
        EXPECT_STREQ(buffer, row.expected);
        EXPECT_EQ(result, static_cast<int>(strlen(row.expected)));
    }
}

// Owns a copy of the text, since the buffer it was formatted in ends with Render.
struct Formatted {
    std::string text;
    int result;
};

// Formats into a roomy buffer and keeps both the text and the returned count.
Formatted Render(const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    const int result = vsnprintf_s(buffer, sizeof buffer, _TRUNCATE, format, arguments);
    va_end(arguments);
    return {buffer, result};
}

TEST(VsnprintfTest, OtherDirectivesAsTheCLibrary) {
    // The Render calls run while the table is being built, before the first trace is set. Some
    // expected values follow from conversion: %hhd narrows 300 to 300 - 256 = 44, %u shows -1 as
    // 4294967295, and a star width of -3 means left-aligned in 3 columns, so 5 becomes "5" and two
    // spaces.
    const struct {
        Formatted got;
        const char* expected;
        const char* why;
    } rows[] = {
        {Render("%4d|%04d|%02x", 3, 7, 10), "   3|0007|0a", "widths and zero fill"},
        {Render("%u %d", -1, -1), "4294967295 -1", "signedness"},
        {Render("%s=%c%%", "key", 'v'), "key=v%", "strings, characters, percent"},
        {Render("%lld/%llu/%ld", -5LL, 5ULL, -6L), "-5/5/-6", "long and long long"},
        {Render("%I64d %I64x %I32u", 1LL << 40, 255LL, 7u), "1099511627776 ff 7",
         "Microsoft's sized modifiers"},
        {Render("%zu %.2f %hhd", static_cast<size_t>(9), 1.5, 300), "9 1.50 44",
         "size, double, char"},
        {Render("%*d|%-*d|%.*s|%*d", 4, 1, 3, 2, 2, "abc", -3, 5), "   1|2  |ab|5  ",
         "star width and precision, negative star width"},
        {Render("%d %p %d %#p %s", 1, reinterpret_cast<void*>(2), 3, reinterpret_cast<void*>(4),
                "x"),
         "1 0000000000000002 3 0X0000000000000004 x", "pointers between other arguments"},
        {Render("%+d % d %#x %-4d|", 5, 5, 255, 7), "+5  5 0xff 7   |", "flags"},
        {Render("plain"), "plain", "no directive"},
        {Render(""), "", "empty format"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(row.got.text, row.expected);
        EXPECT_EQ(row.got.result, static_cast<int>(strlen(row.expected)));
    }
}

TEST(VsnprintfTest, TruncatesWithTerminatingNul) {
    // With _TRUNCATE the text is cut to size - 1 characters and the result is -1: "abcdef" needs 7
    // bytes, so size 6 keeps "abcde". A count below the size cuts at the count, so 3 keeps "abc".
    // With size 4 and count 10 the caller asked for more than fits, and the buffer is left empty
    // instead of cut.
    const struct {
        size_t size;
        size_t count;
        const char* format;
        int expectedResult;
        const char* expectedText;
        const char* why;
    } rows[] = {
        {6, _TRUNCATE, "abcdef", -1, "abcde", "one character too many"},
        {7, _TRUNCATE, "abcdef", 6, "abcdef", "exactly fits"},
        {1, _TRUNCATE, "abc", -1, "", "only room for the NUL"},
        {8, _TRUNCATE, "%p", -1, "0000000", "a pointer is cut too"},
        {8, _TRUNCATE, "ab%dcd", -1, "ab12345", "cut inside a number"},
        {16, 3, "abcdef", -1, "abc", "a count below the size cuts at the count"},
        {16, 6, "abcdef", 6, "abcdef", "a count that fits"},
        {4, 10, "abcdef", -1, "", "too long for a buffer asked to hold it all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        char buffer[32];
        // The fill makes a stray write visible. The largest size in the table is 16, so
        // buffer[row.size] is still inside the 32 bytes.
        memset(buffer, 'Z', sizeof buffer);
        // Each row gets the same number, and formats without a directive ignore it. "ab%dcd" would
        // give "ab1234567cd", of which size 8 keeps seven characters, "ab12345".
        const int result = Format(buffer, row.size, row.count, row.format, 1234567);
        EXPECT_EQ(result, row.expectedResult);
        EXPECT_STREQ(buffer, row.expectedText);
        EXPECT_EQ(buffer[row.size], 'Z') << "nothing written beyond the buffer";
    }
}

TEST(VsnprintfTest, UnusableArgumentsFail) {
    char buffer[4] = "xyz";
    EXPECT_EQ(Format(nullptr, 4, _TRUNCATE, "a"), -1);
    EXPECT_EQ(Format(buffer, 0, _TRUNCATE, "a"), -1);
    EXPECT_STREQ(buffer, "xyz") << "a zero size writes nothing";
    EXPECT_EQ(Format(buffer, 4, _TRUNCATE, "%"), -1) << "an unfinished directive";
    // The -1 is the same as for a cut text, so the emptied buffer is checked too: "xyz" must not
    // survive a failed format.
    EXPECT_STREQ(buffer, "");
}

// `size` is in WCHARs and must not exceed the 512 of the local buffer. `result`, when given,
// receives the raw length, also when that is 0.
std::u16string Message(DWORD code, DWORD size = 512, DWORD* result = nullptr) {
    WCHAR buffer[512];
    buffer[0] = u'#';
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0x400, buffer, size, nullptr);
    if (result != nullptr) *result = length;
    // The string is built from the returned length, not up to a NUL, so a wrong length would show
    // in the comparisons. After a failure the buffer is not looked at.
    return length == 0 ? std::u16string() : std::u16string(buffer, length);
}

TEST(FormatMessageTest, EveryReportedCodeHasATextEndingInCrLf) {
    const DWORD codes[] = {2,   3,   5,     6, 87, 109, 123, 231, 232, 233, 234, 535, 536, 995,
                           996, 997, 10060, 8, 50, 122, 126, 132, 31,  4,   53,  19,  112, 206};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        DWORD length = 0;
        const std::u16string text = Message(code, 512, &length);
        // Stops the test for a missing text, because text.size() - 2 below would wrap around for
        // an empty one.
        ASSERT_GT(length, 2u);
        EXPECT_EQ(text.size(), length);
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
        // The first carriage return must already be the one in the closing pair.
        EXPECT_EQ(text.find(u'\r'), text.size() - 2) << "one line";
    }
    EXPECT_EQ(Message(ERROR_BROKEN_PIPE), u"The other end of the pipe has been closed.\r\n");
}

TEST(FormatMessageTest, FailsForUnknownCodesAndShortBuffers) {
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD length = 1;
    Message(4242, 512, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // The length leaves out the NUL, so a buffer of fullLength is one WCHAR short and fullLength +
    // 1 is the smallest that works.
    const DWORD fullLength = static_cast<DWORD>(Message(ERROR_PIPE_BUSY).size());
    Message(ERROR_PIPE_BUSY, fullLength, &length);
    EXPECT_EQ(length, 0u) << "no room for the NUL";
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    Message(ERROR_PIPE_BUSY, fullLength + 1, &length);
    EXPECT_EQ(length, fullLength);
    WCHAR buffer[8];
    // Code 2 has a system text, as the test above shows, yet the call is refused with this flag
    // and a null source.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, nullptr, 2, 0, buffer, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

// A failure that kept a detail (a refused pipe directory names itself) shows it after the code's
// text, on that thread and while that failure is its last error, cut to the buffer it is given.
TEST(FormatMessageTest, AFailuresDetailFollowsItsTextWhileItIsTheLastError) {
    // Taken before this test sets a detail, so it is the bare text to compare with.
    const std::u16string plain = Message(ERROR_ACCESS_DENIED);
    // Without the closing CR LF, because the detail goes between the text and the line end. The
    // short row allows base.size() + 8: five characters of " The ", two for CR LF and one for the
    // NUL.
    const std::u16string base = plain.substr(0, plain.size() - 2);
    const struct {
        std::function<void()> after;
        DWORD size;
        std::u16string expected;
        const char* why;
    } rows[] = {
        {[] {}, 512, base + u" The directory /x is a file.\r\n", "right after the failure"},
        {[] {}, static_cast<DWORD>(base.size() + 8), base + u" The \r\n",
         "a short buffer cuts the detail, not the text"},
        {[] { SetLastError(ERROR_ACCESS_DENIED); }, 512, plain, "a later error of the same code"},
        {[] { standin::Fail(ERROR_ACCESS_DENIED); }, 512, plain,
         "a later failure of the same code"},
        {[&plain] {
             std::u16string other;
             // Joined before `other` is read. The new thread asks for the same code but has had no
             // failure of its own.
             std::thread([&] { other = Message(ERROR_ACCESS_DENIED); }).join();
             EXPECT_EQ(other, plain) << "another thread's last error carries no detail";
         },
         512, base + u" The directory /x is a file.\r\n",
         "another thread sees none, this one still does"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Set anew for each row, since the step of an earlier row may have made the detail lapse.
        // The failure that follows has the same code and so takes it up.
        standin::SetErrorDetail(ERROR_ACCESS_DENIED, "The directory /x is a file.");
        standin::Fail(ERROR_ACCESS_DENIED);
        row.after();
        EXPECT_EQ(Message(ERROR_ACCESS_DENIED, row.size), row.expected);
    }
    // The detail belongs to one code, so a failure with a different code must not show it.
    standin::SetErrorDetail(ERROR_DISK_FULL, "kept for another code");
    standin::Fail(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Message(ERROR_ACCESS_DENIED), plain) << "a detail kept for another code";
}
