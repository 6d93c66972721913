/*
 * Checks the conversion between UTF-16 units and UTF-8 bytes with tables of input, room and
 * expected result. Encode and Decode return how much input they consumed and give the amount
 * written through their last argument, and EncodedLength and DecodedLength must agree with that
 * amount. Output buffers are prefilled with a marker value and are larger than the result, so a
 * write beyond the expected end can be seen. The rules under test are lenient: lone surrogates,
 * overlong forms and unchecked continuation bytes are converted. A character that doesn't fit, or
 * whose bytes are cut short, is left unconsumed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/UTF8.h"

using eskfoundation::util::UTF8;

namespace {

// Converts each char to an unsigned byte, so "\xC3" compares as 0xC3 even where char is signed.
std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(UTF8Test, Constants) {
    UTF8* utf8 = UTF8::Instance();
    EXPECT_EQ(UTF8::Instance(), utf8);
    EXPECT_EQ(utf8->RefCount(), eskfoundation::kImmortalCount);
    EXPECT_EQ(utf8->MaxBytes(0), 0u);
    // Three bytes per unit is enough for any input: one unit needs at most three, and a surrogate
    // pair needs four for its two units.
    EXPECT_EQ(utf8->MaxBytes(7), 21u);
    EXPECT_TRUE(utf8->IsASCIICompatible());
    EXPECT_TRUE(utf8->IsUnicode());
    EXPECT_EQ(utf8->MaxCodePoint(), 0x10FFFFu);
    // This compares pointers, so it holds only if the same literal text gives the same string
    // object each time.
    EXPECT_EQ(utf8->Name(), eskfoundation::impl::MakeLiteral("UTF-8", 5));
    EXPECT_STREQ(utf8->Name()->CString(), "UTF-8");
}

TEST(UTF8Test, Encode) {
    // For the pair, U+1F600 is the units D83D DE00, and (0x3D << 10) + 0x200 + 0x10000 gives
    // 0x1F600 back, written as F0 9F 98 80. A lone surrogate is written like any other three-byte
    // value and isn't replaced: 0xD800 becomes ED A0 80.
    const struct {
        std::u16string units;
        std::string bytes;
        const char* why;
    } rows[] = {
        {u"A", "\x41", "ASCII stays one byte"},
        {u"\u00e9", "\xC3\xA9", "two bytes"},
        {u"\u07ff", "\xDF\xBF", "highest two-byte value"},
        {u"\u0800", "\xE0\xA0\x80", "lowest three-byte value"},
        {u"\u20ac", "\xE2\x82\xAC", "three bytes"},
        {u"\uffff", "\xEF\xBF\xBF", "highest unit"},
        {u"\U0001F600", "\xF0\x9F\x98\x80", "a surrogate pair gives four bytes"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "the highest code point"},
        {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80", "a lone high surrogate"},
        {std::u16string(1, char16_t(0xDC00)), "\xED\xB0\x80", "a lone low surrogate"},
        {std::u16string(1, char16_t(0xD800)) + u"A", "\xED\xA0\x80\x41",
         "a high surrogate followed by no low one"},
        {std::u16string(1, char16_t(0xDC00)) + std::u16string(1, char16_t(0xD800)),
         "\xED\xB0\x80\xED\xA0\x80", "low before high is no pair"},
        {std::u16string(1, char16_t(0)), std::string(1, '\0'), "NUL is one byte"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const uint16_t* units = reinterpret_cast<const uint16_t*>(row.units.data());
        std::vector<uint8_t> out(16, 0xEE);
        // Starts at a value that no row expects, so a call that fails to set the count is noticed.
        size_t bytes = 99;
        EXPECT_EQ(
            UTF8::Instance()->Encode(units, row.units.size(), 0, out.data(), out.size(), &bytes),
            row.units.size());
        // Must be an ASSERT, because the count is used below to form an iterator into the buffer.
        ASSERT_EQ(bytes, row.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(bytes)),
                  Bytes(row.bytes));
        // The length computed without writing has to equal the number of bytes Encode wrote.
        EXPECT_EQ(UTF8::Instance()->EncodedLength(units, row.units.size(), 0), row.bytes.size());
    }
}

TEST(UTF8Test, EncodeStopsBeforeACharacterThatDoesNotFit) {
    // In the third row "a" takes one of four bytes. The pair needs four and only three are left,
    // so one unit is consumed and one byte written.
    const struct {
        std::u16string units;
        size_t room;
        size_t consumed;
        size_t bytes;
        const char* why;
    } rows[] = {
        {u"\u20ac", 2, 0, 0, "three bytes into two"},
        {u"\U0001F600", 3, 0, 0, "the pair is not split"},
        {u"a\U0001F600", 4, 1, 1, "stops behind the last whole character"},
        {u"ab", 0, 0, 0, "no room at all"},
        {u"ab\u00e9", 3, 2, 2, "two bytes into one"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The extra byte lies beyond the room passed to Encode and serves as a guard. It also
        // gives the row with no room a real buffer.
        std::vector<uint8_t> out(row.room + 1, 0xEE);
        size_t bytes = 99;
        EXPECT_EQ(UTF8::Instance()->Encode(reinterpret_cast<const uint16_t*>(row.units.data()),
                                           row.units.size(), 0, out.data(), row.room, &bytes),
                  row.consumed);
        EXPECT_EQ(bytes, row.bytes);
        // The first byte after the converted characters must be untouched even when it lies within
        // the room, so a character that doesn't fit may not be written in part.
        EXPECT_EQ(out[row.bytes], 0xEE) << "nothing written beyond the characters converted";
    }
}

TEST(UTF8Test, EncodeWithoutRoomReadsNoInput) {
    uint8_t out = 0xEE;
    size_t bytes = 99;
    // The null input claims five units. With no room for output none of them may be read, or the
    // call would dereference null.
    EXPECT_EQ(UTF8::Instance()->Encode(nullptr, 5, 0, &out, 0, &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(UTF8::Instance()->Encode(nullptr, 0, 0, &out, 8, &bytes), 0u);
    EXPECT_EQ(out, 0xEE);
}

TEST(UTF8Test, Decode) {
    // Continuation bytes count by their distance from 0x80 and aren't masked: C3 41 gives 3 * 64 +
    // (0x41 - 0x80) = 0x81. F4 90 80 80 is 0x110000, just above the highest code point, and gives
    // one U+FFFD. Five-byte and six-byte forms are consumed whole and also give one U+FFFD,
    // whatever their value.
    const struct {
        // Some literals are split, as in "\xBF" "a", because a hex escape would otherwise take in
        // a following letter that is also a hex digit.
        std::string bytes;
        std::u16string units;
        size_t consumed;
        const char* why;
    } rows[] = {
        {"A", u"A", 1, "ASCII"},
        {"\xC3\xA9", u"\u00e9", 2, "two bytes"},
        {"\xE2\x82\xAC", u"\u20ac", 3, "three bytes"},
        {"\xF0\x9F\x98\x80", u"\U0001F600", 4, "four bytes give a surrogate pair"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", 4, "the highest code point"},
        {"\xF4\x90\x80\x80", u"\uFFFD", 4, "above 0x10FFFF"},
        {"\xF7\xBF\xBF\xBF", u"\uFFFD", 4, "the largest four-byte value"},
        {"\xC0\x80", std::u16string(1, char16_t(0)), 2, "an overlong NUL is accepted"},
        {"\xE0\x80\xAF", u"/", 3, "an overlong slash is accepted"},
        {"\xED\xA0\x80", std::u16string(1, char16_t(0xD800)), 3, "an encoded surrogate"},
        {"\x80", u"\u0080", 1, "a continuation byte as lead stands for itself"},
        {"\xBF"
         "a",
         u"\u00bfa", 2, "the highest such byte"},
        {"\xC3"
         "A",
         u"\u0081", 2, "continuation bytes are not checked"},
        {"\xE2\x82", u"", 0, "an incomplete sequence is not consumed"},
        {"ab\xF0\x9F\x98", u"ab", 2, "the complete part is"},
        {"\xF8\x88\x80\x80\x80", u"\uFFFD", 5, "a five-byte form"},
        {"\xFC\x84\x80\x80\x80\x80", u"\uFFFD", 6, "a six-byte form"},
        {"\xF8\x80\x80\x80\x80", u"\uFFFD", 5, "a five-byte form that wraps to zero"},
        {"\xFF\xBF\xBF\xBF\xBF\xBF", u"\uFFFD", 6, "all bits set"},
        {"\xFC\x80\x80", u"", 0, "a six-byte form cut short"},
        {"", u"", 0, "nothing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> bytes = Bytes(row.bytes);
        // Eight units are more than any row produces, so the unit after the result always exists
        // for the guard check.
        std::vector<uint16_t> out(8, 0xEEEE);
        size_t units = 99;
        EXPECT_EQ(
            UTF8::Instance()->Decode(bytes.data(), bytes.size(), out.data(), out.size(), &units),
            row.consumed);
        ASSERT_EQ(units, row.units.size());
        EXPECT_EQ(std::u16string(out.begin(), out.begin() + static_cast<long>(units)), row.units);
        EXPECT_EQ(out[units], 0xEEEE);
        // The counting method has to treat malformed and incomplete input just as Decode does.
        EXPECT_EQ(UTF8::Instance()->DecodedLength(bytes.data(), bytes.size()), row.units.size());
    }
}

TEST(UTF8Test, DecodeStopsWhenTheRoomIsUsedUp) {
    // In the second row "a" takes one of two units, and the unit left can't hold a surrogate pair.
    // Decoding stops there with one byte consumed.
    const struct {
        std::string bytes;
        size_t room;
        size_t consumed;
        size_t units;
        const char* why;
    } rows[] = {
        {"\xF0\x9F\x98\x80", 1, 0, 0, "a pair needs two units"},
        {"a\xF0\x9F\x98\x80", 2, 1, 1, "stops before the pair"},
        {"abc", 2, 2, 2, "one unit per byte"},
        {"abc", 0, 0, 0, "no room"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> bytes = Bytes(row.bytes);
        // One unit more than the room is allocated as a guard behind it.
        std::vector<uint16_t> out(row.room + 1, 0xEEEE);
        size_t units = 99;
        EXPECT_EQ(
            UTF8::Instance()->Decode(bytes.data(), bytes.size(), out.data(), row.room, &units),
            row.consumed);
        EXPECT_EQ(units, row.units);
        EXPECT_EQ(out[row.room], 0xEEEE);
    }
}

TEST(UTF8Test, DecodeReadsNoByteBeyondTheCount) {
    // Lead bytes announcing more bytes than there are, at the very end of an exact-size block.
    for (uint8_t lead :
         {uint8_t(0xC3), uint8_t(0xE2), uint8_t(0xF0), uint8_t(0xF8), uint8_t(0xFC)}) {
        SCOPED_TRACE(static_cast<int>(lead));
        std::vector<uint8_t> bytes{'x', lead};
        uint16_t out[4];
        size_t units = 0;
        // Only the "x" is consumed. The lead byte is left over, so a caller can offer it again
        // together with the bytes that follow.
        EXPECT_EQ(UTF8::Instance()->Decode(bytes.data(), bytes.size(), out, 4, &units), 1u);
        EXPECT_EQ(units, 1u);
    }
}

TEST(UTF8Test, DecodeTakesTheContinuationCountOfEveryLeadByte) {
    // The six ranges join up without gaps from 0x00 to 0xFF, so each possible lead byte is tried.
    const struct {
        int first;
        int last;
        size_t continuations;
    } rows[] = {
        {0x00, 0xBF, 0}, {0xC0, 0xDF, 1}, {0xE0, 0xEF, 2},
        {0xF0, 0xF7, 3}, {0xF8, 0xFB, 4}, {0xFC, 0xFF, 5},
    };
    for (const auto& row : rows) {
        for (int lead = row.first; lead <= row.last; ++lead) {
            SCOPED_TRACE(lead);
            // The lead byte with exactly its continuation bytes is one character; one byte
            // fewer is an incomplete sequence, which is not consumed.
            std::vector<uint8_t> bytes(row.continuations + 1, 0x80);
            bytes[0] = static_cast<uint8_t>(lead);
            uint16_t out[4];
            size_t units = 0;
            EXPECT_EQ(UTF8::Instance()->Decode(bytes.data(), bytes.size(), out, 4, &units),
                      bytes.size());
            // The number of units depends on the lead byte. F1 80 80 80 is U+40000 and takes two,
            // while F0 80 80 80 is an overlong zero and takes one.
            EXPECT_GE(units, 1u);
            // Without continuation bytes, one byte fewer would be empty input and not an
            // incomplete sequence.
            if (row.continuations > 0) {
                EXPECT_EQ(UTF8::Instance()->Decode(bytes.data(), bytes.size() - 1, out, 4, &units),
                          0u);
                EXPECT_EQ(units, 0u);
            }
        }
    }
}

TEST(UTF8Test, DescribeShowsTheName) {
    eskfoundation::impl::UTF16BuilderT<255> builder;
    UTF8::Instance()->Describe(&builder);
    // Takes the text by its length, so the check doesn't depend on a NUL behind it.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(builder.Buffer()),
                             static_cast<size_t>(builder.Length())),
              u"UTF-8");
}

}  // namespace
