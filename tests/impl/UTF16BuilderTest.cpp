/*
 * Checks how UTF-16 text is gathered in a builder and turned into a UTF16String. A builder starts
 * in its inline area, if it has one, and moves to a heap block once that is full. The block leaves
 * room for a string header and a terminator, so that ToString can hand the block itself over,
 * while inline text has to be copied. AllocationCount scopes show which steps touch the heap. Many
 * tests end by reading the contents again, because a refused call must leave the earlier text in
 * place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/UTF8.h"
#include "tests/data/StringTestSupport.h"
#include "tests/impl/AllocationCounter.h"

using eskfoundation::Ref;
using eskfoundation::base::EskIllegalArgument;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::EskOutOfRange;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using eskfoundation::impl::UTF16Builder;
using eskfoundation::impl::UTF16BuilderT;
using eskfoundation::util::ASCII;
using eskfoundation::util::UTF8;
using esktest::AllocationCount;
using esktest::ExpectRaise;
using esktest::Text;

namespace {

// Copies by length, since a builder's buffer need not be terminated. The cast to char16_t lets the
// result be compared with u"" literals.
std::u16string Contents(const UTF16Builder& builder) {
    return std::u16string(reinterpret_cast<const char16_t*>(builder.Buffer()),
                          static_cast<size_t>(builder.Length()));
}

// Takes the length from the string as well, so a zero unit inside the text would not cut the
// comparison short.
std::u16string Contents(const UTF16String* string) {
    return std::u16string(reinterpret_cast<const char16_t*>(string->Characters()),
                          static_cast<size_t>(string->Length()));
}

// One unit at a time, from the stack, so that the test itself allocates nothing.
void AppendUnits(UTF16Builder& builder, size_t count, uint16_t unit = 'u') {
    for (size_t i = 0; i < count; ++i) builder.AppendChars(&unit, 1);
}

class UTF16BuilderTest : public esktest::PoolTest {};

// The capacities expected below rest on this number: a block loses 10 units to the header and 1 to
// the terminator, so 256 units hold 245 of text.
TEST_F(UTF16BuilderTest, HeaderRoomIsTenUnits) { EXPECT_EQ(UTF16String::HeaderUnits(), 10u); }

TEST_F(UTF16BuilderTest, InlineBuilderHolds255UnitsWithoutTheHeap) {
    UTF16BuilderT<255> builder;
    EXPECT_EQ(builder.Capacity(), 255);
    {
        // The scope closes before the 256th unit is added, so the count covers just the 200 + 10 +
        // 45 = 255 units that fill the inline area.
        AllocationCount count;
        AppendUnits(builder, 200);
        builder.AppendASCII("0123456789", 10);
        AppendUnits(builder, 45);
        EXPECT_EQ(count.Count(), 0);
    }
    EXPECT_EQ(builder.Length(), 255);
    EXPECT_TRUE(builder.IsInline());
    AllocationCount count;
    AppendUnits(builder, 1);
    EXPECT_FALSE(builder.IsInline());
    // 256 units of text with 11 for header and terminator make 267, too many for a block of 256.
    EXPECT_EQ(builder.Capacity(), 501) << "a block of 512 units less header and terminator";
    EXPECT_EQ(builder.Length(), 256);
    // These digits were written while the text was inline, so finding them at 200 shows that the
    // move to the heap kept the text in place.
    EXPECT_EQ(Contents(builder).substr(200, 10), u"0123456789");
}

TEST_F(UTF16BuilderTest, FormattingIntoTheInlineBuilderAllocatesNothing) {
    UTF16BuilderT<255> builder;
    // %S is given no length, so the array carries its own zero unit at the end.
    const uint16_t wide[] = {'p', 'i', 'p', 'e', 0};
    AllocationCount count;
    // The widths give "0007", "   ab" and "cd   ", %% gives one percent sign, and -1u prints as
    // 4294967295. The \n in the format arrives as \r\n.
    eskfoundation::util::AppendFormat(
        &builder, "%s() failed <%d: %S>\n%04d %5s|%-5s|%%|%c%C|%u|%#p", "ReadFile", 109, wide, 7,
        "ab", "cd", 'x', 0x263A, -1u, static_cast<void*>(&builder));
    // The literal is made inside the counted scope, so creating it must not use the heap either.
    eskfoundation::util::AppendFormat(&builder, "%@", eskfoundation::impl::MakeLiteral("lit", 3));
    // Read before the expected text is put together, because the std::string work below may
    // allocate on this thread and would be counted.
    EXPECT_EQ(count.Count(), 0);
    EXPECT_TRUE(builder.IsInline());
    char address[32];
    // %#p is expected as 0X and sixteen upper-case digits, padded with zeros whatever the size of
    // the address.
    std::snprintf(address, sizeof(address), "0X%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&builder)));
    // The tail is pure ASCII, so it can be widened below by copying it char by char.
    std::string tail = std::string("|4294967295|") + address + "lit";
    EXPECT_EQ(Contents(builder), u"ReadFile() failed <109: pipe>\r\n0007    ab|cd   |%|x\u263A" +
                                     std::u16string(tail.begin(), tail.end()));
}

TEST_F(UTF16BuilderTest, GrowthInStepsOf256Units) {
    // Each capacity is the block less 11 units. 245 + 11 = 256 just fits the first block, 246 + 11
    // = 257 needs 512, and 502 + 11 = 513 needs 768.
    const struct {
        size_t units;
        int32_t capacity;
        const char* why;
    } rows[] = {
        {1, 245, "smallest block of 256 units"},
        {245, 245, "exactly fills the first block"},
        {246, 501, "one more needs a block of 512"},
        {501, 501, "fills the 512-unit block"},
        {502, 757, "a block of 768"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // With a reserve of 0 and no inline area there is no room at all, so the first unit
        // already needs a block.
        UTF16Builder builder(0);
        EXPECT_EQ(builder.Capacity(), 0);
        AppendUnits(builder, row.units);
        EXPECT_EQ(builder.Capacity(), row.capacity);
        EXPECT_EQ(builder.Length(), static_cast<int32_t>(row.units));
    }
}

TEST_F(UTF16BuilderTest, GrowthKeepsTheTextAcrossBlocks) {
    UTF16Builder builder(0);
    std::u16string expected;
    for (int i = 0; i < 1000; ++i) {
        // The changing letters make units that were shifted or copied to the wrong place visible,
        // which a run of one letter would hide.
        uint16_t unit = static_cast<uint16_t>('a' + i % 26);
        builder.AppendChars(&unit, 1);
        expected.push_back(static_cast<char16_t>(unit));
    }
    // 1000 + 11 = 1011 units need a block of 1024, reached by way of 256, 512 and 768.
    EXPECT_EQ(builder.Capacity(), 1013);
    EXPECT_EQ(Contents(builder), expected);
}

TEST_F(UTF16BuilderTest, ReserveMakesTheBlockAtOnce) {
    // 300 + 11 = 311 units round up to a block of 512, so the whole capacity of 501 can be filled
    // without another allocation.
    UTF16Builder builder(300);
    EXPECT_EQ(builder.Length(), 0);
    EXPECT_EQ(builder.Capacity(), 501);
    AllocationCount count;
    AppendUnits(builder, 501);
    EXPECT_EQ(count.Count(), 0);
}

TEST_F(UTF16BuilderTest, ToStringHandsTheHeapBlockOver) {
    UTF16Builder builder(0);
    AppendUnits(builder, 300, 'h');
    // Declared outside the counted scope because the string is needed after that scope has closed.
    Ref<UTF16String> string;
    {
        AllocationCount count;
        string = builder.ToString();
        // A realloc counts as one allocation even when it shrinks the block, so a new block beside
        // it would make the count two or more.
        EXPECT_EQ(count.Count(), 1) << "one shrinking resize, no new block";
    }
    EXPECT_EQ(string->RefCount(), 1);
    EXPECT_EQ(string->Length(), 300);
    EXPECT_EQ(Contents(string.Get()), std::u16string(300, u'h'));
    // The terminator follows the 300 units, in the room that the capacity leaves out.
    EXPECT_EQ(string->Characters()[300], 0);
    // A string made the ordinary way from the same units serves as the measure: the one that took
    // over the block must hash alike.
    EXPECT_EQ(string->Hash(), UTF16String::Create(string->Characters(), 300)->Hash());
    EXPECT_EQ(builder.Length(), 0);
    // Having given its block away, the builder is back where a reserve of 0 starts: it counts as
    // inline although its capacity is 0.
    EXPECT_TRUE(builder.IsInline());
    EXPECT_EQ(builder.Capacity(), 0);
    AllocationCount count;
    AppendUnits(builder, 1);
    EXPECT_EQ(count.Count(), 1) << "the block went with the string; the next append makes one";
    EXPECT_EQ(builder.Capacity(), 245);
}

TEST_F(UTF16BuilderTest, ToStringFromTheInlineAreaCopies) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("inline", 6);
    Ref<UTF16String> string = builder.ToString();
    EXPECT_EQ(Contents(string.Get()), u"inline");
    // The inline area is part of the builder and is used again, so the string needs storage of its
    // own.
    EXPECT_NE(string->Characters(), builder.Buffer());
    EXPECT_TRUE(builder.IsInline());
    EXPECT_EQ(builder.Length(), 0);
    // The emptied builder starts again at position 0, with nothing of "inline" left in front.
    builder.AppendASCII("again", 5);
    EXPECT_EQ(Contents(builder), u"again");
}

TEST_F(UTF16BuilderTest, ToStringOfAnEmptyBuilder) {
    UTF16BuilderT<255> builder;
    Ref<UTF16String> string = builder.ToString();
    EXPECT_EQ(string->Length(), 0);
    // Even an empty string has a readable terminator at index 0.
    EXPECT_EQ(string->Characters()[0], 0);
    EXPECT_TRUE(builder.IsInline());
    // This builder owns a block but holds no text, so the empty result starts from the heap and
    // not from an inline area.
    UTF16Builder reserved(10);
    Ref<UTF16String> fromBlock = reserved.ToString();
    EXPECT_EQ(fromBlock->Length(), 0);
    EXPECT_EQ(fromBlock->Characters()[0], 0);
}

TEST_F(UTF16BuilderTest, ToAutoreleasedStringIsPooled) {
    // An inner pool takes the string, so the test decides when the string's last reference goes.
    eskfoundation::base::IEskAutoReleasePool* inner = eskfoundation::base::AutoReleasePool::Push();
    UTF16Builder builder(0);
    AppendUnits(builder, 260);
    UTF16String* string = builder.ToAutoreleasedString();
    // The single reference belongs to the pool. The caller must retain the string to keep it
    // beyond Pop.
    EXPECT_EQ(string->RefCount(), 1);
    EXPECT_EQ(string->Length(), 260);
    // Has to stay last: the pool gives up its reference here, and the string may not be touched
    // afterwards.
    inner->Pop();
}

TEST_F(UTF16BuilderTest, InsertChars) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("held", 4);
    const uint16_t mid[] = {'-', '-'};
    // Position 2 splits "held" into "he" and "ld", and the tail has to move two units before the
    // new ones go in.
    builder.InsertChars(2, mid, 2);
    EXPECT_EQ(Contents(builder), u"he--ld");
    builder.InsertChars(0, mid, 1);
    // Inserting at the length is allowed and works like an append.
    builder.InsertChars(builder.Length(), mid, 1);
    EXPECT_EQ(Contents(builder), u"-he--ld-");
    // The text has 8 units, and since position 8 is valid there are nine positions. The message
    // therefore shows the bound 9, and 9 is the first position refused.
    ExpectRaise<EskOutOfRange>([&] { builder.InsertChars(9, mid, 1); },
                               "Index out of bounds 9  [0:9]");
    ExpectRaise<EskOutOfRange>([&] { builder.InsertChars(-1, mid, 1); },
                               "Index out of bounds -1  [0:9]");
    EXPECT_EQ(Contents(builder), u"-he--ld-");
}

TEST_F(UTF16BuilderTest, InsertMovesTheTailAcrossGrowth) {
    UTF16BuilderT<255> builder;
    AppendUnits(builder, 250, 'a');
    std::vector<uint16_t> middle(20, 'b');
    // 250 + 20 = 270 units exceed the 255 inline, so the block changes in the middle of the
    // insert, and the 150 units after position 100 must still land 20 further on.
    builder.InsertChars(100, middle.data(), middle.size());
    EXPECT_FALSE(builder.IsInline());
    EXPECT_EQ(Contents(builder),
              std::u16string(100, u'a') + std::u16string(20, u'b') + std::u16string(150, u'a'));
}

TEST_F(UTF16BuilderTest, InsertAndAppendRange) {
    UTF16BuilderT<255> builder;
    eskfoundation::impl::EskLiteral* literal = eskfoundation::impl::MakeLiteral("abcdef", 6);
    builder.AppendRange(literal, Range{1, 3});
    // Range {5, 1} is the "f", put in front of the "bcd" appended before.
    builder.InsertRange(0, literal, Range{5, 1});
    EXPECT_EQ(Contents(builder), u"fbcd");
    // The start is valid, so the message names the range's end, 4 + 3 = 7, against the literal's
    // length 6.
    ExpectRaise<EskOutOfRange>(
        [&] {
            builder.AppendRange(literal, Range{4, 3});
        },
        "Index out of bounds 7  [0:6]");
    // Here the position is at fault, not the range: the builder holds 4 units, so an insert may go
    // to 0 through 4.
    ExpectRaise<EskOutOfRange>(
        [&] {
            builder.InsertRange(6, literal, Range{0, 1});
        },
        "Index out of bounds 6  [0:5]");
    // A null string is refused even with an empty range, unlike a null pointer with a count of 0.
    ExpectRaise<EskNullPtr>([&] { builder.AppendRange(nullptr, Range{0, 0}); }, "");
    EXPECT_EQ(Contents(builder), u"fbcd") << "failed appends change nothing";
}

TEST_F(UTF16BuilderTest, PointerAndCountChecks) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("x", 1);
    const struct {
        const char* why;
        // The lambdas capture nothing and so convert to plain function pointers, which lets one
        // array hold all the calls.
        void (*call)(UTF16Builder&);
        bool nullPointer;
    } rows[] = {
        {"AppendChars null", [](UTF16Builder& b) { b.AppendChars(nullptr, 2); }, true},
        {"AppendChars negative",
         [](UTF16Builder& b) {
             uint16_t u = 0;
             // The count is a size_t, so -1 arrives as its largest value, and the builder has to
             // recognize it as a negative length.
             b.AppendChars(&u, static_cast<size_t>(-1));
         },
         false},
        {"AppendASCII null", [](UTF16Builder& b) { b.AppendASCII(nullptr, 1); }, true},
        {"AppendASCII negative",
         [](UTF16Builder& b) { b.AppendASCII("a", static_cast<size_t>(-5)); }, false},
        {"AppendBytes null", [](UTF16Builder& b) { b.AppendBytes(nullptr, 3, UTF8::Instance()); },
         true},
        {"AppendBytes negative",
         [](UTF16Builder& b) { b.AppendBytes("a", static_cast<size_t>(-1), UTF8::Instance()); },
         false},
        {"AppendBytes without encoding", [](UTF16Builder& b) { b.AppendBytes("a", 1, nullptr); },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.nullPointer) {
            ExpectRaise<EskNullPtr>([&] { row.call(builder); }, "");
        } else {
            ExpectRaise<EskIllegalArgument>([&] { row.call(builder); }, "length < 0");
        }
        // Read after each row, so a call that changed the text before it raised would be noticed
        // at once.
        EXPECT_EQ(Contents(builder), u"x");
    }
    // With a count of 0 the pointer is not needed, so null is accepted and nothing is added.
    builder.AppendChars(nullptr, 0);
    builder.AppendASCII(nullptr, 0);
    builder.AppendBytes(nullptr, 0, UTF8::Instance());
    EXPECT_EQ(Contents(builder), u"x");
}

TEST_F(UTF16BuilderTest, AppendBytes) {
    const struct {
        std::string bytes;
        eskfoundation::util::IEskEncoding* encoding;
        std::u16string expected;
        const char* why;
    } rows[] = {
        {"\xE2\x82\xAC", UTF8::Instance(), u"\u20AC", "three bytes, one unit"},
        {"a\xF0\x9F\x98\x80z", UTF8::Instance(), u"a\U0001F600z", "a pair of units"},
        {"\x80\xFF", ASCII::Instance(), u"\u0080\u00FF", "US-ASCII widens every byte"},
        {"plain", ASCII::Instance(), u"plain", "ASCII text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        UTF16BuilderT<255> builder;
        // Text already present shows that the decoded units go after it and not over it.
        builder.AppendASCII(">", 1);
        builder.AppendBytes(row.bytes.data(), row.bytes.size(), row.encoding);
        EXPECT_EQ(Contents(builder), u">" + row.expected);
    }
}

TEST_F(UTF16BuilderTest, AppendBytesThatDoNotDecodeRaise) {
    const struct {
        // What decodes before the broken sequence is kept: "ok" stays, and the two bytes after it
        // raise.
        std::string bytes;
        std::u16string kept;
        const char* why;
    } rows[] = {
        {"\xE2\x82", u"", "an incomplete sequence at the end"},
        {"ok\xE2\x82", u"ok", "the complete part stays"},
        {"\xFC\x80", u"", "a six-byte form cut short"},
        {"\xF8\x80\x80\x80", u"", "a five-byte form cut short"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        UTF16BuilderT<255> builder;
        ExpectRaise<EskIllegalArgument>(
            [&] { builder.AppendBytes(row.bytes.data(), row.bytes.size(), UTF8::Instance()); },
            "decode failed");
        EXPECT_EQ(Contents(builder), row.kept);
    }
}

TEST_F(UTF16BuilderTest, CompleteFiveAndSixByteFormsBecomeReplacementCharacters) {
    UTF16BuilderT<255> builder;
    // One complete form of five bytes and one of six, 11 bytes together. Each becomes a single
    // U+FFFD, whereas the same forms cut short raise, as the test above shows.
    const char bytes[] = "\xF8\x80\x80\x80\x80\xFC\x84\x80\x80\x80\x80";
    // The length is given as 11 because sizeof would also count the array's terminating zero.
    builder.AppendBytes(bytes, 11, UTF8::Instance());
    EXPECT_EQ(Contents(builder), u"\uFFFD\uFFFD");
}

TEST_F(UTF16BuilderTest, TextsBeyond32BitCountsRaiseOutOfMemory) {
    UTF16BuilderT<255> builder;
    builder.AppendASCII("kept", 4);
    uint16_t unit = 'u';
    // The count passes the pointer-and-count test; no block could ever hold it.
    size_t huge = size_t{1} << 31;
    // There is just one unit behind the pointer, so the size has to be refused before anything is
    // read.
    ExpectRaise<eskfoundation::base::EskOutOfMemory>([&] { builder.AppendChars(&unit, huge); },
                                                     "Out of memory");
    ExpectRaise<eskfoundation::base::EskOutOfMemory>([&] { builder.AppendASCII("x", huge); },
                                                     "Out of memory");
    // 0x7FFFFFF8 is 2147483640. With the 4 units present it still fits 32 bits, but the 11 for
    // header and terminator bring it to 2147483655, past the limit of 2147483647.
    ExpectRaise<eskfoundation::base::EskOutOfMemory>(
        [&] { builder.MakeRoom(0x7FFFFFF8, builder.Length()); }, "Out of memory");
    EXPECT_TRUE(builder.IsInline());
    EXPECT_EQ(Contents(builder), u"kept");
}

TEST_F(UTF16BuilderTest, AppendASCIIWidensEachByte) {
    UTF16BuilderT<255> builder;
    // 0xE9 must widen as an unsigned byte; taken as a signed char it would become 0xFFE9.
    builder.AppendASCII("A\x7F\xE9", 3);
    EXPECT_EQ(Contents(builder), u"A\u007F\u00E9");
}

}  // namespace
