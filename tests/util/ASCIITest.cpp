/*
 * Checks the ASCII encoding object in both directions, along with its fixed properties and its
 * name. Encoding goes by UTF-16 units: a unit above 0x7F either ends the run or becomes the
 * replacement byte, and the counts of units consumed and bytes written are checked separately.
 * Decoding accepts every byte, also those above 0x7F.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/ASCII.h"

using eskfoundation::util::ASCII;

namespace {

TEST(ASCIITest, Constants) {
    ASCII* ascii = ASCII::Instance();
    EXPECT_EQ(ASCII::Instance(), ascii);
    EXPECT_EQ(ascii->RefCount(), eskfoundation::kImmortalCount);
    EXPECT_EQ(ascii->MaxBytes(0), 0u);
    EXPECT_EQ(ascii->MaxBytes(9), 9u);
    EXPECT_TRUE(ascii->IsASCIICompatible());
    EXPECT_FALSE(ascii->IsUnicode());
    EXPECT_EQ(ascii->MaxCodePoint(), 0x7Fu);
    EXPECT_EQ(ascii->Name(), eskfoundation::impl::MakeLiteral("US-ASCII", 8));
    EXPECT_STREQ(ascii->Name()->CString(), "US-ASCII");
}

TEST(ASCIITest, Encode) {
    const struct {
        std::u16string units;
        uint8_t replacement;
        size_t room;
        size_t consumed;
        std::string bytes;
        const char* why;
    } rows[] = {
        {u"A\u00e9B", 0, 8, 1, "A", "stops before a unit above 0x7F"},
        {u"A\u00e9B", '?', 8, 3, "A?B", "the replacement stands in for it"},
        {u"\U0001F600", '?', 8, 2, "??", "a surrogate pair is two units above 0x7F"},
        {u"\u007f", 0, 8, 1, "\x7F", "0x7F is ASCII"},
        {u"\u0080", 0, 8, 0, "", "0x80 is not"},
        {u"abcd", 0, 2, 2, "ab", "stops where the room ends"},
        {u"abcd", 0, 0, 0, "", "no room"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // One byte more than the room allows, so a write past the end changes the 0xEE checked
        // below. It also gives the row without room a real buffer.
        std::vector<uint8_t> out(row.room + 1, 0xEE);
        // Starts at a value that no row expects, so a count left unset is noticed.
        size_t bytes = 99;
        EXPECT_EQ(ASCII::Instance()->Encode(reinterpret_cast<const uint16_t*>(row.units.data()),
                                            row.units.size(), row.replacement, out.data(), row.room,
                                            &bytes),
                  row.consumed);
        ASSERT_EQ(bytes, row.bytes.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(bytes)), row.bytes);
        EXPECT_EQ(out[bytes], 0xEE);
    }
}

TEST(ASCIITest, EncodedLength) {
    std::u16string units = u"ab\u00e9c";
    const uint16_t* data = reinterpret_cast<const uint16_t*>(units.data());
    // Replacement 0 means none: counting stops at the third unit and gives 2. With '?' all four
    // units count, one byte each.
    EXPECT_EQ(ASCII::Instance()->EncodedLength(data, 4, 0), 2u);
    EXPECT_EQ(ASCII::Instance()->EncodedLength(data, 4, '?'), 4u);
}

TEST(ASCIITest, Decode) {
    const uint8_t bytes[] = {'a', 0x7F, 0x80, 0xE9, 0xFF};
    uint16_t out[6] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    size_t units = 0;
    EXPECT_EQ(ASCII::Instance()->Decode(bytes, 5, out, 6, &units), 5u);
    EXPECT_EQ(units, 5u);
    // Each byte becomes the unit of the same number, so 0xE9 turns into U+00E9 instead of being
    // refused.
    EXPECT_EQ(std::u16string(out, out + 5), u"a\u007f\u0080\u00e9\u00ff");
    EXPECT_EQ(out[5], 0xEEEE);
    // With room for two units only two bytes are consumed, so a caller could go on from the third.
    EXPECT_EQ(ASCII::Instance()->Decode(bytes, 5, out, 2, &units), 2u);
    EXPECT_EQ(units, 2u);
    EXPECT_EQ(ASCII::Instance()->Decode(bytes, 5, nullptr, 0, &units), 5u) << "measuring";
    EXPECT_EQ(units, 5u);
    EXPECT_EQ(ASCII::Instance()->DecodedLength(bytes, 5), 5u);
}

TEST(ASCIITest, DescribeShowsTheName) {
    eskfoundation::impl::UTF16BuilderT<255> builder;
    ASCII::Instance()->Describe(&builder);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(builder.Buffer()),
                             static_cast<size_t>(builder.Length())),
              u"US-ASCII");
}

}  // namespace
