/*
 * Checks how UTF-8 text is gathered in a byte buffer that begins inline and moves to heap blocks
 * in steps of 512 bytes, with one byte kept free for a terminator. UTF-16 input is converted on
 * the way in, bytes of the two shared encodings are copied unchanged, and bytes of another
 * encoding are decoded to units first and then written as UTF-8. OtherEncoding exists to drive
 * that last path and can be made to fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/UTF8.h"
#include "tests/data/StringTestSupport.h"
#include "tests/impl/AllocationCounter.h"

using eskfoundation::Ref;
using eskfoundation::base::EskIllegalArgument;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::EskOutOfRange;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using eskfoundation::impl::UTF8Builder;
using eskfoundation::impl::UTF8BuilderT;
using eskfoundation::util::ASCII;
using eskfoundation::util::IEskEncoding;
using eskfoundation::util::UTF8;
using esktest::AllocationCount;
using esktest::ExpectRaise;

namespace {

// Copies by length, because the builder leaves the terminator to its user.
std::string Contents(const UTF8Builder& builder) {
    return std::string(builder.Buffer(), static_cast<size_t>(builder.Length()));
}

void AppendBytes(UTF8Builder& builder, size_t count, char byte = 'b') {
    for (size_t i = 0; i < count; ++i) builder.AppendASCII(&byte, 1);
}

// An encoding that is neither of the shared objects: ASCII decoding under another identity.
class OtherEncoding : public IEskEncoding {
public:
    // Encoding is passed on to ASCII; only decoding differs from the shared object.
    size_t Encode(const uint16_t* chars, size_t count, uint8_t replacement, uint8_t* dst,
                  size_t dstLength, size_t* bytesOut) const override {
        return ASCII::Instance()->Encode(chars, count, replacement, dst, dstLength, bytesOut);
    }
    // Refuses the byte 0xFF, so that a foreign encoding can fail to decode.
    size_t Decode(const uint8_t* bytes, size_t count, uint16_t* dst, size_t dstLength,
                  size_t* unitsOut) const override {
        // Stops at the end of the input, at 0xFF or when the destination is full. Without a
        // destination it just counts, and dstLength plays no part.
        size_t n = 0;
        while (n < count && bytes[n] != 0xFF && (dst == nullptr || n < dstLength)) {
            if (dst != nullptr) dst[n] = bytes[n];
            ++n;
        }
        *unitsOut = n;
        // Each byte gives one unit, so one number serves as both results. For "ab" followed by
        // 0xFF it is 2 of 3, which tells the caller that decoding stopped early.
        return n;
    }
    size_t MaxBytes(size_t count) const override { return count; }
    // Claims ASCII compatibility, yet its bytes above 0x7F still need converting, so the builder
    // cannot copy on the strength of this answer.
    bool IsASCIICompatible() const override { return true; }
    bool IsUnicode() const override { return false; }
    uint32_t MaxCodePoint() const override { return 0xFF; }
    eskfoundation::impl::EskLiteral* Name() const override {
        return eskfoundation::impl::MakeLiteral("other", 5);
    }
};

class UTF8BuilderTest : public esktest::PoolTest {};

TEST_F(UTF8BuilderTest, InlineBuilderHolds1023Bytes) {
    UTF8BuilderT<1023> builder;
    EXPECT_EQ(builder.Capacity(), 1023);
    {
        AllocationCount count;
        AppendBytes(builder, 1023);
        EXPECT_EQ(count.Count(), 0);
    }
    EXPECT_TRUE(builder.IsInline());
    AllocationCount count;
    AppendBytes(builder, 1, 'e');
    // The move out of the inline area takes one new block and nothing besides.
    EXPECT_EQ(count.Count(), 1);
    EXPECT_FALSE(builder.IsInline());
    EXPECT_EQ(builder.Capacity(), 1535) << "1536 bytes, strictly more than the 1024 needed";
    EXPECT_EQ(Contents(builder), std::string(1023, 'b') + "e");
}

TEST_F(UTF8BuilderTest, GrowthInStepsOf512Bytes) {
    // Each capacity is the block less the terminator byte: 511 + 1 = 512 just fits, 512 + 1 = 513
    // needs 1024, and 1500 + 1 = 1501 needs 1536.
    const struct {
        size_t bytes;
        int32_t capacity;
        const char* why;
    } rows[] = {
        {1, 511, "a first block of 512"},
        {511, 511, "fills it, the terminator byte stays free"},
        {512, 1023, "512 bytes need a block of 1024"},
        {1500, 1535, "a block of 1536"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        UTF8Builder builder;
        EXPECT_EQ(builder.Capacity(), 0);
        AppendBytes(builder, row.bytes);
        EXPECT_EQ(builder.Capacity(), row.capacity);
        EXPECT_EQ(Contents(builder), std::string(row.bytes, 'b'));
        // Writes the terminator at the length. In the second row that is index 511, the last byte
        // of a full block, so the write relies on the byte left out of the capacity.
        builder.Buffer()[builder.Length()] = 0;
    }
}

TEST_F(UTF8BuilderTest, MakeRoomGrowsTheLength) {
    UTF8BuilderT<1023> builder;
    // MakeRoom itself moves the length on. No bytes have been put in, so the test looks at length
    // and capacity alone.
    builder.MakeRoom(3);
    EXPECT_EQ(builder.Length(), 3);
    builder.MakeRoom(2000);
    EXPECT_EQ(builder.Length(), 2003);
    // 3 + 2000 bytes and a terminator make 2004, which rounds up to 2048.
    EXPECT_EQ(builder.Capacity(), 2047);
}

TEST_F(UTF8BuilderTest, AppendChars) {
    const struct {
        std::u16string units;
        std::string bytes;
        const char* why;
    } rows[] = {
        {u"A", "A", "one byte"},
        {u"\u00e9", "\xC3\xA9", "two bytes"},
        {u"\U0001F600", "\xF0\x9F\x98\x80", "a surrogate pair becomes four bytes"},
        {std::u16string(1, static_cast<char16_t>(0xD800)), "\xED\xA0\x80",
         "a lone surrogate is encoded as it is"},
        {u"", "", "nothing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        UTF8BuilderT<1023> builder;
        builder.AppendChars(reinterpret_cast<const uint16_t*>(row.units.data()), row.units.size());
        EXPECT_EQ(Contents(builder), row.bytes);
    }
}

TEST_F(UTF8BuilderTest, AppendRangeConvertsStraightIntoTheBuffer) {
    std::u16string text = u"x\u20acy";
    Ref<UTF16String> string =
        UTF16String::Create(reinterpret_cast<const uint16_t*>(text.data()), 3);
    UTF8BuilderT<1023> builder;
    // The range counts units, not bytes: two units from index 1 become the three bytes of U+20AC
    // and a "y".
    builder.AppendRange(string.Get(), Range{1, 2});
    builder.AppendRange(eskfoundation::impl::MakeLiteral("lit", 3), Range{0, 3});
    // A hex escape runs on as long as hex digits follow; "y" is none, so it ends the escape here.
    EXPECT_EQ(Contents(builder), "\xE2\x82\xACylit");
    // The message names the range's end in units, 2 + 2 = 4, against the string's 3.
    ExpectRaise<EskOutOfRange>(
        [&] {
            builder.AppendRange(string.Get(), Range{2, 2});
        },
        "Index out of bounds 4  [0:3]");
    ExpectRaise<EskNullPtr>([&] { builder.AppendRange(nullptr, Range{0, 0}); }, "");
    EXPECT_EQ(Contents(builder), "\xE2\x82\xACylit");
}

TEST_F(UTF8BuilderTest, AppendRangeAcrossGrowth) {
    // 700 units would fit the 1023 bytes inline, but at two bytes each they need 1400, so the room
    // has to be measured in encoded bytes.
    std::u16string text(700, u'\u00e9');
    Ref<UTF16String> string =
        UTF16String::Create(reinterpret_cast<const uint16_t*>(text.data()), 700);
    UTF8BuilderT<1023> builder;
    // Written before the growth, so it also shows that earlier text moves along to the new block.
    builder.AppendASCII("[", 1);
    builder.AppendRange(string.Get(), Range{0, 700});
    std::string expected = "[";
    for (int i = 0; i < 700; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(Contents(builder), expected);
}

TEST_F(UTF8BuilderTest, AppendBytesOfTheSharedEncodingsCopies) {
    // None of the three high bytes forms valid UTF-8 here, so the text arrives intact only if it
    // is copied without decoding.
    const std::string invalid = "\xFF\xC3 not UTF-8 \x80";
    // The casts give both elements one type, without which the list could not be deduced.
    for (IEskEncoding* encoding : {static_cast<IEskEncoding*>(UTF8::Instance()),
                                   static_cast<IEskEncoding*>(ASCII::Instance())}) {
        UTF8BuilderT<1023> builder;
        builder.AppendBytes(invalid.data(), invalid.size(), encoding);
        EXPECT_EQ(Contents(builder), invalid);
    }
}

TEST_F(UTF8BuilderTest, AppendBytesOfAnotherEncodingDecodesFirst) {
    OtherEncoding other;
    UTF8BuilderT<1023> builder;
    // 0xE9 decodes to the unit U+00E9 and is written as C3 A9; a plain copy would have left the
    // single byte.
    builder.AppendBytes("caf\xE9", 4, &other);
    EXPECT_EQ(Contents(builder), "caf\xC3\xA9");
    // "ab" decodes before the 0xFF stops it, yet it is not kept. The UTF-16 builder differs: it
    // keeps the part that decoded.
    ExpectRaise<EskIllegalArgument>([&] { builder.AppendBytes("ab\xFF", 3, &other); },
                                    "decode failed");
    EXPECT_EQ(Contents(builder), "caf\xC3\xA9") << "nothing of the failed text arrives";
    // With the 5 bytes present this makes 605, so a longer text passes through decoding while the
    // result still fits inline.
    std::string longText(600, 'l');
    builder.AppendBytes(longText.data(), longText.size(), &other);
    EXPECT_EQ(Contents(builder), "caf\xC3\xA9" + longText);
}

TEST_F(UTF8BuilderTest, TextsBeyond32BitCountsRaiseOutOfMemory) {
    UTF8BuilderT<1023> builder;
    builder.AppendASCII("kept", 4);
    size_t huge = size_t{1} << 31;
    // 2^31 is one more than a 32-bit length can hold, and it must be refused before the bytes are
    // read, as "x" has far fewer.
    ExpectRaise<eskfoundation::base::EskOutOfMemory>([&] { builder.AppendASCII("x", huge); },
                                                     "Out of memory");
    // 0x7FFFFFF0 is 2147483632. With 4 bytes present and the terminator it still fits 32 bits, but
    // rounding up to a multiple of 512 gives 2147483648, which does not.
    ExpectRaise<eskfoundation::base::EskOutOfMemory>([&] { builder.MakeRoom(0x7FFFFFF0); },
                                                     "Out of memory");
    EXPECT_TRUE(builder.IsInline());
    EXPECT_EQ(Contents(builder), "kept");
}

TEST_F(UTF8BuilderTest, PointerAndCountChecks) {
    UTF8BuilderT<1023> builder;
    uint16_t unit = 'u';
    ExpectRaise<EskNullPtr>([&] { builder.AppendChars(nullptr, 1); }, "");
    // -1 turns into the largest size_t; it is reported as a negative length and not as a lack of
    // memory.
    ExpectRaise<EskIllegalArgument>([&] { builder.AppendChars(&unit, static_cast<size_t>(-1)); },
                                    "length < 0");
    ExpectRaise<EskNullPtr>([&] { builder.AppendASCII(nullptr, 2); }, "");
    ExpectRaise<EskIllegalArgument>([&] { builder.AppendASCII("x", static_cast<size_t>(-4)); },
                                    "length < 0");
    ExpectRaise<EskNullPtr>([&] { builder.AppendBytes(nullptr, 1, UTF8::Instance()); }, "");
    ExpectRaise<EskNullPtr>([&] { builder.AppendBytes("x", 1, nullptr); }, "");
    // A null pointer is accepted when the count is 0, and the length stays 0.
    builder.AppendChars(nullptr, 0);
    builder.AppendASCII(nullptr, 0);
    EXPECT_EQ(builder.Length(), 0);
}

}  // namespace
