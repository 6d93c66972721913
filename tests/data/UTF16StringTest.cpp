/*
 * Checks the UTF-16 string class together with the behaviour it shares with other string classes.
 * Several groups run the same rows twice, once on a string that exposes its buffer and once on an
 * IndirectString, which denies having one and so makes the shared code read through CharAt; both
 * must agree on hash, equality, copying and encoding. Tables pair each input with a reason that is
 * printed on failure. Failing calls are checked for the exact exception class and message, and
 * temporary C strings are tied to the pool pushed by the fixture or the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/UTF8.h"
#include "tests/data/StringTestSupport.h"

using eskfoundation::Ref;
using eskfoundation::base::EskException;
using eskfoundation::base::EskIllegalArgument;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::EskOutOfRange;
using eskfoundation::data::IEskString;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using eskfoundation::util::ASCII;
using eskfoundation::util::UTF8;
using esktest::ExpectRaise;
using esktest::Text;
using esktest::Units;

namespace {

// The cast relies on char16_t and uint16_t having the same size. The length passed counts units
// and not characters, so a surrogate pair counts as two.
Ref<UTF16String> Make(const std::u16string& text) {
    return UTF16String::Create(reinterpret_cast<const uint16_t*>(text.data()),
                               static_cast<int64_t>(text.size()));
}

// A string that keeps no UTF-16, so that every shared form of IEskString takes its
// unit-by-unit or windowed path.
class IndirectString : public IEskString {
public:
    static Ref<IndirectString> Create(std::u16string text) {
        return Ref<IndirectString>(new IndirectString(std::move(text)));
    }
    // Cloning shares the object: it adds a reference and returns the same address. The method is
    // const but the count has to change, hence the cast.
    IEskString* Clone() const override { return Retain(const_cast<IndirectString*>(this)); }
    int32_t Length() const override { return static_cast<int32_t>(text_.size()); }
    // Counts the reads for the test that limits them. An index outside the text raises the
    // standard library's exception from at() and not EskOutOfRange, so the shared code has to
    // check ranges before it gets here.
    uint16_t CharAt(int32_t index) const override {
        ++charAtCalls;
        return text_.at(static_cast<size_t>(index));
    }
    const uint16_t* Characters() const override {
        return reinterpret_cast<const uint16_t*>(text_.c_str());
    }
    // Null tells the shared code that there is no buffer to read directly. Characters() still
    // works, so a path that went through it would give the right content but show up in
    // charAtCalls.
    const uint16_t* DirectCharacters() const override { return nullptr; }

    mutable int charAtCalls = 0;

private:
    explicit IndirectString(std::u16string text) : text_(std::move(text)) {}
    std::u16string text_;
};

class UTF16StringTest : public esktest::PoolTest {};

TEST_F(UTF16StringTest, CreateCopiesTheUnitsAndTerminatesThem) {
    std::vector<uint16_t> units = Units(u"h\u00e9llo");
    Ref<UTF16String> s = UTF16String::Create(units.data(), 5);
    // Changes the source after the call; the string must still begin with 'h', which shows that
    // the units were copied.
    units[0] = 'X';
    ASSERT_EQ(s->Length(), 5);
    EXPECT_EQ(s->RefCount(), 1);
    EXPECT_EQ(s->CharAt(0), 'h');
    EXPECT_EQ(s->CharAt(1), 0xE9);
    // Index 5 is one past the last unit, where the terminator sits. Length() does not count it.
    EXPECT_EQ(s->Characters()[5], 0);
    EXPECT_EQ(s->DirectCharacters(), s->Characters());
}

TEST_F(UTF16StringTest, CreateTestsThePointerAndLengthPair) {
    Ref<UTF16String> empty = UTF16String::Create(nullptr, 0);
    EXPECT_EQ(empty->Length(), 0);
    EXPECT_EQ(empty->Characters()[0], 0);
    uint16_t unit = 'a';
    ExpectRaise<EskIllegalArgument>([&] { UTF16String::Create(&unit, -1); }, "length < 0");
    // Both arguments are wrong here and the length error wins, so the length is tested before the
    // pointer.
    ExpectRaise<EskIllegalArgument>([&] { UTF16String::Create(nullptr, -3); }, "length < 0");
    ExpectRaise<EskNullPtr>([&] { UTF16String::Create(nullptr, 5); }, "");
    // 1 << 31 is one more than an int32_t length can hold. The call must refuse before it copies,
    // since there is a single unit behind the pointer.
    ExpectRaise<eskfoundation::base::EskOutOfMemory>(
        [&] { UTF16String::Create(&unit, int64_t{1} << 31); }, "Out of memory");
}

TEST_F(UTF16StringTest, CreateAutoreleasedLivesUntilThePoolDrains) {
    eskfoundation::base::IEskAutoReleasePool* inner = eskfoundation::base::AutoReleasePool::Push();
    uint16_t unit = 'z';
    UTF16String* s = UTF16String::CreateAutoreleased(&unit, 1);
    EXPECT_EQ(s->RefCount(), 1);
    // The count goes from 1, held by the pool, to 2, and the Pop takes it back to 1. The Release
    // at the end matches this Retain; without it the string would leak.
    Retain(s);
    inner->Pop();
    EXPECT_EQ(s->RefCount(), 1);
    eskfoundation::Release(s);
}

TEST_F(UTF16StringTest, EmptyString) {
    Ref<UTF16String> s = Make(u"");
    EXPECT_EQ(s->Length(), 0);
    EXPECT_EQ(s->Characters()[0], 0);
    EXPECT_EQ(s->Hash(), 0u);
    EXPECT_STREQ(s->CString(), "");
}

TEST_F(UTF16StringTest, HashExamples) {
    // For these short texts the hash starts from the length, takes in each unit as h * 257 + unit
    // and ends with h + (h << length). For a: 1 * 257 + 97 = 354, and 354 * 3 = 1062. For abc: 3,
    // 868, 223174, 57355817, and 57355817 * 9 = 516202353.
    const struct {
        std::u16string text;
        uint32_t hash;
        const char* why;
    } rows[] = {
        {u"", 0, "the length alone, shifted by 0"},
        {u"a", 1062, "(1 * 257 + 97) + shifted left by 1"},
        {u"abc", 516202353, "three units, shifted left by 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Ref<UTF16String> s = Make(row.text);
        EXPECT_EQ(s->Hash(), row.hash);
        EXPECT_EQ(s->Hash(), row.hash) << "the cached value";
        Ref<IndirectString> indirect = IndirectString::Create(row.text);
        EXPECT_EQ(indirect->Hash(), row.hash) << "the shared form hashes alike";
    }
}

TEST_F(UTF16StringTest, HashIgnoresTheMiddleOfLongStrings) {
    std::u16string a(20, u'x');
    std::u16string b = a;
    // The hash does not read unit 10 of 20, so `a` and `b` collide while Equals tells them apart.
    // A matching hash must not be taken for equality.
    b[10] = u'y';
    std::u16string c = a;
    c[7] = u'y';
    Ref<UTF16String> sa = Make(a), sb = Make(b), sc = Make(c);
    EXPECT_EQ(sa->Hash(), sb->Hash());
    EXPECT_FALSE(sa->Equals(sb.Get()));
    EXPECT_NE(sa->Hash(), sc->Hash()) << "unit 7 is among the first eight";
    EXPECT_EQ(IndirectString::Create(b)->Hash(), sb->Hash());
}

TEST_F(UTF16StringTest, HashOnManyThreadsAgrees) {
    Ref<UTF16String> s = Make(u"shared between threads, hashed at once");
    // The expected value comes from a separate object, so `s` has not been hashed yet when the
    // threads start and they compete to fill its cached value.
    uint32_t expected = IndirectString::Create(u"shared between threads, hashed at once")->Hash();
    std::vector<uint32_t> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // `i` is captured by value since the loop goes on changing it. Each thread writes its own
        // element, and the joins come before the reading.
        threads.emplace_back([&, i] { seen[i] = s->Hash(); });
    }
    for (auto& t : threads) t.join();
    for (uint32_t h : seen) EXPECT_EQ(h, expected);
}

TEST_F(UTF16StringTest, Equals) {
    std::u16string longText(150, u'q');
    std::u16string longOther = longText;
    // A comparison that stopped after the first window would call these two texts equal.
    longOther[130] = u'r';
    const struct {
        std::u16string a;
        std::u16string b;
        bool equal;
        const char* why;
    } rows[] = {
        {u"abc", u"abc", true, "same units"},
        {u"abc", u"abd", false, "last unit differs"},
        {u"abc", u"ab", false, "lengths differ"},
        {u"abc", u"ABC", false, "no case folding"},
        {u"", u"", true, "two empty strings"},
        {longText, longText, true, "longer than one window"},
        {longText, longOther, false, "differs in the third window"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Ref<UTF16String> a = Make(row.a), b = Make(row.b);
        // Each row runs through the four pairings of direct and indirect strings, since the kind
        // of either side can change the path that Equals takes.
        Ref<IndirectString> ia = IndirectString::Create(row.a), ib = IndirectString::Create(row.b);
        EXPECT_EQ(a->Equals(b.Get()), row.equal);
        EXPECT_EQ(b->Equals(a.Get()), row.equal);
        EXPECT_EQ(ia->Equals(b.Get()), row.equal) << "windowed against direct";
        EXPECT_EQ(a->Equals(ib.Get()), row.equal) << "direct against windowed";
        EXPECT_EQ(ia->Equals(ib.Get()), row.equal) << "windowed on both sides";
    }
}

TEST_F(UTF16StringTest, EqualsNonStringsAndItself) {
    Ref<UTF16String> s = Make(u"Malloc");
    EXPECT_TRUE(s->Equals(s.Get()));
    // The Malloc instance is a counted object but no string, so it cannot equal one, whatever the
    // text.
    EXPECT_FALSE(s->Equals(eskfoundation::base::Malloc::Instance()));
    EXPECT_FALSE(s->Equals(nullptr));
}

TEST_F(UTF16StringTest, WindowedEqualsReadsEachUnitOnce) {
    std::u16string text(200, u'w');
    Ref<IndirectString> a = IndirectString::Create(text), b = IndirectString::Create(text);
    EXPECT_TRUE(a->Equals(b.Get()));
    // 200 is one read per unit, so reading a window twice or starting over from the beginning
    // would show.
    EXPECT_EQ(a->charAtCalls, 200);
    EXPECT_EQ(b->charAtCalls, 200);
}

TEST_F(UTF16StringTest, CharAtOutOfRange) {
    Ref<UTF16String> s = Make(u"abc");
    EXPECT_EQ(s->CharAt(2), 'c');
    // Index 3 is where the terminator lies in the buffer, but CharAt treats it as outside. The
    // message gives the index and then the range from 0 to the length.
    ExpectRaise<EskOutOfRange>([&] { s->CharAt(3); }, "Index out of bounds 3  [0:3]");
    ExpectRaise<EskOutOfRange>([&] { s->CharAt(-1); }, "Index out of bounds -1  [0:3]");
}

TEST_F(UTF16StringTest, GetChars) {
    Ref<UTF16String> direct = Make(u"abcde");
    Ref<IndirectString> indirect = IndirectString::Create(u"abcde");
    for (const IEskString* s : {static_cast<const IEskString*>(direct.Get()),
                                static_cast<const IEskString*>(indirect.Get())}) {
        // The zeroed buffer supplies the terminator that the u16string constructor looks for,
        // whether or not GetChars writes one.
        uint16_t out[8] = {};
        s->GetChars(out, Range{1, 3});
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"bcd");
        // An empty range may start at the very end, 5, and needs no buffer since nothing is
        // written.
        s->GetChars(nullptr, Range{5, 0});
        s->GetChars(out, Range{0, 0});
        ExpectRaise<EskOutOfRange>(
            [&] {
                s->GetChars(out, Range{6, 0});
            },
            "Index out of bounds 6  [0:5]");
        ExpectRaise<EskOutOfRange>(
            [&] {
                // Start 2 plus length 4 ends at 6, and it is this end that the message names. When
                // the start itself is outside, as with 7 below, the start is named instead.
                s->GetChars(out, Range{2, 4});
            },
            "Index out of bounds 6  [0:5]");
        ExpectRaise<EskOutOfRange>(
            [&] {
                s->GetChars(out, Range{7, 1});
            },
            "Index out of bounds 7  [0:5]");
        ExpectRaise<EskOutOfRange>(
            [&] {
                // 1 + ~0ull wraps to 0 in 64 bits, so testing just the end against the length
                // would let this range through. The wrapped end is what the message shows.
                s->GetChars(out, Range{1, ~0ull});
            },
            "Index out of bounds 0  [0:5]");
        ExpectRaise<EskNullPtr>([&] { s->GetChars(nullptr, Range{0, 1}); }, "");
        uint16_t all[6] = {};
        eskfoundation::data::GetAllChars(s, all);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(all)), u"abcde");
    }
}

TEST_F(UTF16StringTest, CloneRetainsTheSameString) {
    Ref<UTF16String> s = Make(u"clone");
    Ref<IEskString> copy(s->Clone());
    EXPECT_EQ(copy.Get(), s.Get());
    EXPECT_EQ(s->RefCount(), 2);
}

TEST_F(UTF16StringTest, DescribeAppendsTheText) {
    // Through the formatter's object directive, as every description is used.
    Ref<UTF16String> s = Make(u"described");
    Ref<UTF16String> out = eskfoundation::util::FormatString("[%@]", s.Get());
    EXPECT_EQ(Text(out.Get()), "[described]");
}

TEST_F(UTF16StringTest, CStringIsUTF8) {
    // Five units, since the last character is a surrogate pair, become 1 + 2 + 3 + 4 = 10 bytes.
    // The pair has to be joined into a single four-byte sequence.
    Ref<UTF16String> s = Make(u"a\u00e9\u20ac\U0001F600");
    EXPECT_STREQ(s->CString(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_STREQ(s->CString(UTF8::Instance()), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_STREQ(Make(u"plain")->CString(ASCII::Instance()), "plain");
    Ref<IndirectString> indirect = IndirectString::Create(u"x\u00e9");
    EXPECT_STREQ(indirect->CString(), "x\xC3\xA9");
}

TEST_F(UTF16StringTest, CStringFailures) {
    Ref<UTF16String> s = Make(u"caf\u00e9");
    // ASCII has no e-acute. CString puts no substitute in its place but fails as a whole, unlike
    // GetCString, which keeps the part that could be converted.
    ExpectRaise<EskException>([&] { s->CString(ASCII::Instance()); }, "IEskString::CString failed");
    ExpectRaise<EskNullPtr>([&] { s->CString(nullptr); }, "");
}

TEST_F(UTF16StringTest, CStringLivesInThePool) {
    eskfoundation::base::IEskAutoReleasePool* inner = eskfoundation::base::AutoReleasePool::Push();
    // The string made here dies at the end of the statement, yet its C string stays readable
    // because the pool holds the copy. After the Pop both pointers dangle.
    const char* first = Make(u"one")->CString();
    const char* second = Make(u"one")->CString();
    EXPECT_NE(first, second) << "each call makes its own temporary copy";
    EXPECT_STREQ(first, "one");
    EXPECT_STREQ(second, "one");
    inner->Pop();
}

TEST_F(UTF16StringTest, GetCString) {
    const struct {
        std::u16string text;
        // The size includes the terminator, so a, euro sign, b needs 1 + 3 + 1 + 1 = 6. At size 4
        // three bytes are usable; after the a two remain, the euro sign needs three, and the text
        // ends there.
        size_t size;
        eskfoundation::util::IEskEncoding* encoding;
        // One expected text is written as two adjacent literals, because a b directly after the
        // escape would be read as another hex digit.
        const char* expected;
        bool complete;
        const char* why;
    } rows[] = {
        {u"hello", 4, UTF8::Instance(), "hel", false, "three letters and the terminator"},
        {u"hello", 6, UTF8::Instance(), "hello", true, "exactly enough room"},
        {u"hello", 1, UTF8::Instance(), "", false, "room for the terminator only"},
        {u"", 1, UTF8::Instance(), "", true, "an empty string fits in one byte"},
        {u"a\u20acb", 4, UTF8::Instance(), "a", false, "a character is never split"},
        {u"a\u20acb", 6, UTF8::Instance(),
         "a\xE2\x82\xAC"
         "b",
         true, "multi-byte form fits"},
        {u"ab\u00e9c", 10, ASCII::Instance(), "ab", false, "stops at a unit ASCII lacks"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        char buffer[16];
        // Filled with a non-zero byte, so that a missing terminator makes the string comparison
        // fail.
        std::memset(buffer, 'Z', sizeof(buffer));
        for (int twice = 0; twice < 2; ++twice) {
            Ref<UTF16String> direct = Make(row.text);
            Ref<IndirectString> indirect = IndirectString::Create(row.text);
            const IEskString* s = twice == 0 ? static_cast<const IEskString*>(direct.Get())
                                             : static_cast<const IEskString*>(indirect.Get());
            EXPECT_EQ(s->GetCString(buffer, row.size, row.encoding), row.complete);
            EXPECT_STREQ(buffer, row.expected);
        }
    }
}

TEST_F(UTF16StringTest, GetCStringOfZeroBytesWritesNothing) {
    char byte = 'Z';
    // With size 0 there is no room even for the terminator, so the result is false and the byte
    // stays as it was.
    EXPECT_FALSE(Make(u"x")->GetCString(&byte, 0, UTF8::Instance()));
    EXPECT_EQ(byte, 'Z');
    ExpectRaise<EskNullPtr>([&] { Make(u"x")->GetCString(nullptr, 4, UTF8::Instance()); }, "");
}

TEST_F(UTF16StringTest, EncodeMeasuresAndConverts) {
    Ref<UTF16String> s = Make(u"a\u00e9\u20ac");
    size_t bytes = 99;
    // A null buffer with room 0 asks for the size alone: the three units need 1 + 2 + 3 = 6 bytes.
    // The starting value 99 shows that the count is set and not added to.
    EXPECT_EQ(s->Encode(Range{0, 3}, UTF8::Instance(), 0, nullptr, 0, &bytes), 3u);
    EXPECT_EQ(bytes, 6u);
    uint8_t out[8] = {};
    // The result counts units taken and `bytes` counts bytes written, so the two differ as soon as
    // a unit needs more than one byte.
    EXPECT_EQ(s->Encode(Range{1, 2}, UTF8::Instance(), 0, out, 4, &bytes), 1u);
    EXPECT_EQ(bytes, 2u) << "the euro sign does not fit behind e-acute";
    EXPECT_EQ(out[0], 0xC3);
    EXPECT_EQ(out[1], 0xA9);
    // The '?' stands in for both units that ASCII lacks, so the conversion runs to the end instead
    // of stopping at the first of them.
    EXPECT_EQ(s->Encode(Range{0, 3}, ASCII::Instance(), '?', out, 8, &bytes), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), bytes), "a??");
}

TEST_F(UTF16StringTest, EncodeChecksInOrder) {
    Ref<UTF16String> s = Make(u"abc");
    uint8_t out[4];
    size_t bytes = 0;
    ExpectRaise<EskOutOfRange>(
        [&] {
            // The encoding is null too, and so is the buffer despite a room of 5, but the range
            // error comes first: 2 + 2 = 4 is past the length 3.
            s->Encode(Range{2, 2}, nullptr, 0, nullptr, 5, &bytes);
        },
        "Index out of bounds 4  [0:3]");
    ExpectRaise<EskIllegalArgument>(
        [&] {
            // A room of -2 is negative once read as signed, and this is reported before the null
            // encoding.
            s->Encode(Range{0, 3}, nullptr, 0, out, static_cast<size_t>(-2), &bytes);
        },
        "length < 0");
    ExpectRaise<EskNullPtr>(
        [&] {
            s->Encode(Range{0, 3}, UTF8::Instance(), 0, nullptr, 2, &bytes);
        },
        "");
    ExpectRaise<EskNullPtr>([&] { s->Encode(Range{0, 3}, nullptr, 0, out, 4, &bytes); }, "");
}

TEST_F(UTF16StringTest, EncodeInChunksStopsWhereTheRoomEnds) {
    // 150 units, above one 64-unit chunk, of which the euro signs take three bytes each.
    std::u16string text;
    // Each group takes 1 + 1 + 3 = 5 bytes, so 50 groups make 150 units and 250 bytes. The first
    // 64 units are 21 groups of together 105 bytes plus one a, which puts the chunk border at byte
    // 106.
    for (int i = 0; i < 50; ++i) text += u"ab\u20ac";
    Ref<IndirectString> indirect = IndirectString::Create(text);
    Ref<UTF16String> direct = Make(text);
    size_t measured = 0;
    EXPECT_EQ(indirect->Encode(Range{0, 150}, UTF8::Instance(), 0, nullptr, 0, &measured), 150u);
    EXPECT_EQ(measured, 250u);
    const struct {
        size_t room;
        size_t units;
        size_t bytes;
        const char* why;
    } rows[] = {
        {250, 150, 250, "all of it"},
        {300, 150, 250, "more room than needed"},
        {105, 63, 105, "the first chunk ends in a full character"},
        {106, 64, 106, "the first chunk exactly"},
        {107, 65, 107, "one unit into the second chunk"},
        {109, 65, 107, "a euro sign does not fit in two bytes"},
        {110, 66, 110, "a euro sign fits in three"},
        {0, 0, 0, "no room"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // One byte more than the room serves as a guard behind the end. It also keeps data()
        // non-null for room 0, which must then mean that nothing fits, while the null buffer above
        // asks for a measurement.
        std::vector<uint8_t> fromIndirect(row.room + 1, 0xEE), fromDirect(row.room + 1, 0xEE);
        size_t b1 = 0, b2 = 0;
        EXPECT_EQ(indirect->Encode(Range{0, 150}, UTF8::Instance(), 0, fromIndirect.data(),
                                   row.room, &b1),
                  row.units);
        EXPECT_EQ(b1, row.bytes);
        EXPECT_EQ(
            direct->Encode(Range{0, 150}, UTF8::Instance(), 0, fromDirect.data(), row.room, &b2),
            row.units);
        EXPECT_EQ(b2, row.bytes);
        EXPECT_EQ(fromIndirect, fromDirect);
        EXPECT_EQ(fromIndirect[row.room], 0xEE) << "nothing written past the room";
    }
}

TEST_F(UTF16StringTest, EqualsAndHashAcrossClasses) {
    Ref<UTF16String> s = Make(u"win32");
    eskfoundation::impl::EskLiteral* literal = eskfoundation::impl::MakeLiteral("win32", 5);
    EXPECT_TRUE(s->Equals(literal));
    EXPECT_TRUE(literal->Equals(s.Get()));
    // Equal strings have to hash alike across classes; otherwise a hashed lookup could miss a key
    // stored as the other class.
    EXPECT_EQ(s->Hash(), literal->Hash());
}

}  // namespace
