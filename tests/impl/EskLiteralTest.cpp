/*
 * Checks that equal texts lead to one immortal literal object, and that this object behaves as a
 * string when hashed, compared, copied and encoded. The first group gets its literals from
 * MakeLiteral and so shares them with the rest of the process. The cache tests build an
 * EskLiteralCache of their own, which starts empty, so they can check exact counts, fill it to its
 * limit and let threads race on it. Text handed over must stay in place, since its address is
 * kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/EskLiteralCache.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/UTF8.h"
#include "tests/util/ChildOutput.h"
#include "tests/data/StringTestSupport.h"
#include "tests/impl/AllocationCounter.h"

using eskfoundation::kImmortalCount;
using eskfoundation::Ref;
using eskfoundation::base::EskNullPtr;
using eskfoundation::base::EskOutOfRange;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;
using eskfoundation::impl::EskLiteral;
using eskfoundation::impl::EskLiteralCache;
using eskfoundation::impl::MakeLiteral;
using eskfoundation::util::ASCII;
using eskfoundation::util::UTF8;
using esktest::AllocationCount;
using esktest::ExpectRaise;
using esktest::Text;

namespace {

// Distinct texts that stay put for as long as the cache that refers to them.
std::vector<std::string> Texts(int count, const char* prefix) {
    std::vector<std::string> texts;
    // Reserving the full count keeps push_back from moving the strings. A short string may hold
    // its characters inside itself, so a move would change the address that c_str() gave to the
    // cache.
    texts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

// Hands over the address of the string's own characters, so the string must be neither changed nor
// destroyed while the cache is still asked for texts.
EskLiteral* Add(EskLiteralCache& cache, const std::string& text) {
    return cache.Add(text.c_str(), static_cast<int32_t>(text.size()));
}

class EskLiteralTest : public esktest::PoolTest {};

TEST_F(EskLiteralTest, SameTextGivesTheSameImmortalObject) {
    // Two named arrays have two addresses, whereas the compiler may merge equal string literals.
    // The second request can therefore be matched by its content alone.
    static const char first[] = "quenbry";
    static const char second[] = "quenbry";
    ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second));
    EskLiteral* a = MakeLiteral(first, 7);
    EskLiteral* b = MakeLiteral(second, 7);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->CString(), first) << "the table keeps the address passed first";
    EXPECT_EQ(a->RefCount(), kImmortalCount);
    // One retain stands against two releases and an autorelease. On an ordinary count that would
    // be more than the references taken; here the count must not move.
    Retain(a);
    eskfoundation::Release(a);
    eskfoundation::Release(a);
    EXPECT_EQ(eskfoundation::AutoRelease(a), a);
    EXPECT_EQ(a->RefCount(), kImmortalCount);
}

TEST_F(EskLiteralTest, APrefixIsATextOfItsOwn) {
    // The length is part of the key: "win" equals the first three bytes of "win32", so a
    // comparison that stopped at the shorter length would mix the two up.
    EskLiteral* win = MakeLiteral("win32", 5);
    EskLiteral* prefix = MakeLiteral("win", 3);
    EXPECT_NE(win, prefix);
    EXPECT_EQ(prefix->Length(), 3);
    EXPECT_FALSE(win->Equals(prefix));
}

TEST_F(EskLiteralTest, EmptyLiteral) {
    EskLiteral* empty = MakeLiteral("", 0);
    EXPECT_EQ(empty->Length(), 0);
    EXPECT_STREQ(empty->CString(), "");
    EXPECT_EQ(empty->Hash(), 0u);
    EXPECT_EQ(MakeLiteral("", 0), empty);
}

TEST_F(EskLiteralTest, FindingAndCreatingAllocateNothing) {
    AllocationCount count;
    // The text must not be used elsewhere in the process, or this call would find the literal
    // instead of creating it and the creating path would go uncounted.
    EskLiteral* created = MakeLiteral("never seen before", 17);
    EskLiteral* found = MakeLiteral("never seen before", 17);
    EXPECT_EQ(count.Count(), 0);
    EXPECT_EQ(created, found);
}

TEST_F(EskLiteralTest, PlatformLiteralsArePlacedAtLoad) {
    using namespace eskfoundation::impl;
    const struct {
        EskLiteral* literal;
        const char* text;
    } rows[] = {
        {OSWin32, "win32"},        {OSMacOSX, "macosx"},        {OSLinux, "linux"},
        {WindowingWin32, "win32"}, {WindowingCarbon, "carbon"}, {WindowingGTK, "gtk"},
        {ArchX86, "x86"},          {ArchX86_64, "x86_64"},      {ArchPPC, "ppc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Stops the test here on null, because the next line calls through the pointer.
        ASSERT_NE(row.literal, nullptr);
        EXPECT_STREQ(row.literal->CString(), row.text);
        EXPECT_EQ(MakeLiteral(row.text, static_cast<int32_t>(strlen(row.text))), row.literal);
    }
    // Two names with one text share one object, so code that compares these pointers cannot tell
    // an operating system from a windowing system.
    EXPECT_EQ(OSWin32, WindowingWin32);
}

TEST_F(EskLiteralTest, HashEqualsTheStringHash) {
    // The lengths run over 0, 1 and 3, then 16 and 17 on either side of sixteen, then well past
    // it, so a difference in how longer texts are hashed would show.
    const char* texts[] = {"",
                           "a",
                           "abc",
                           "sixteen letters!",
                           "seventeen letters",
                           "a literal text well beyond sixteen characters"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        int32_t length = static_cast<int32_t>(strlen(text));
        // Each char widens to one UTF-16 unit. The texts are plain ASCII, so it does not matter
        // whether char is signed.
        std::vector<uint16_t> units(text, text + length);
        Ref<UTF16String> string = UTF16String::Create(units.data(), length);
        EskLiteral* literal = MakeLiteral(text, length);
        EXPECT_EQ(literal->Hash(), string->Hash());
        // Equality is asked from both sides, since a literal and a UTF16String store their text
        // differently.
        EXPECT_TRUE(literal->Equals(string.Get()));
        EXPECT_TRUE(string->Equals(literal));
    }
    // A fixed value ties down the hash itself; the loop above would still pass if both classes
    // changed in the same way.
    EXPECT_EQ(MakeLiteral("abc", 3)->Hash(), 516202353u);
}

TEST_F(EskLiteralTest, EqualsBetweenWrappersComparesBytes) {
    static const char text[] = "wrapped";
    // The wrappers live on the stack and are not the table's object, so equality has to come from
    // length and bytes, not from the address.
    eskfoundation::impl::EskASCIIWrapper other(text, 7);
    EskLiteral* literal = MakeLiteral("wrapped", 7);
    EXPECT_TRUE(literal->Equals(&other));
    eskfoundation::impl::EskASCIIWrapper shorter(text, 6);
    EXPECT_FALSE(literal->Equals(&shorter));
    // An object that is no string compares unequal and raises nothing.
    EXPECT_FALSE(literal->Equals(eskfoundation::util::UTF8::Instance()));
}

TEST_F(EskLiteralTest, CloneIsTheLiteralItself) {
    EskLiteral* literal = MakeLiteral("clone", 5);
    EXPECT_EQ(literal->Clone(), literal);
    EXPECT_EQ(literal->RefCount(), kImmortalCount);
}

TEST_F(EskLiteralTest, CharactersGivesANewCopyEachTime) {
    EskLiteral* literal = MakeLiteral("copy me", 7);
    // The text is held as single bytes, so there is no UTF-16 buffer to point at, and Characters()
    // has to build one.
    EXPECT_EQ(literal->DirectCharacters(), nullptr);
    const uint16_t* first = literal->Characters();
    const uint16_t* second = literal->Characters();
    EXPECT_NE(first, second);
    // Building a u16string from a bare pointer reads up to a zero unit, so this also needs the
    // copy to be terminated.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(first)), u"copy me");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(second)), u"copy me");
}

TEST_F(EskLiteralTest, CharAtAndGetChars) {
    EskLiteral* literal = MakeLiteral("abc", 3);
    EXPECT_EQ(literal->CharAt(1), 'b');
    // Index 3 is the length: it is refused here, although a range may start there, as the empty
    // copy below does.
    ExpectRaise<EskOutOfRange>([&] { literal->CharAt(3); }, "Index out of bounds 3  [0:3]");
    ExpectRaise<EskOutOfRange>([&] { literal->CharAt(-1); }, "Index out of bounds -1  [0:3]");
    uint16_t out[4] = {};
    // A Range is a start and a count, not a start and an end: {1, 2} copies units 1 and 2.
    literal->GetChars(out, Range{1, 2});
    EXPECT_EQ(out[0], 'b');
    EXPECT_EQ(out[1], 'c');
    // An empty range at the very end is valid, and with nothing to copy the destination may be
    // null.
    literal->GetChars(nullptr, Range{3, 0});
    // The start is checked even for an empty range: 4 lies beyond the length 3.
    ExpectRaise<EskOutOfRange>(
        [&] {
            literal->GetChars(out, Range{4, 0});
        },
        "Index out of bounds 4  [0:3]");
    // The start 2 is valid, so the message names the end of the range, 2 + 2 = 4.
    ExpectRaise<EskOutOfRange>(
        [&] {
            literal->GetChars(out, Range{2, 2});
        },
        "Index out of bounds 4  [0:3]");
    ExpectRaise<EskNullPtr>([&] { literal->GetChars(nullptr, Range{0, 1}); }, "");
}

TEST_F(EskLiteralTest, EncodeCopiesBytesForASCIICompatibleEncodings) {
    EskLiteral* literal = MakeLiteral("UTF-8", 5);
    uint8_t out[5] = {};
    size_t bytes = 0;
    // Five units are asked for with room for three bytes. The call stops when the room is used up,
    // returns the units taken and reports the bytes written.
    EXPECT_EQ(literal->Encode(Range{0, 5}, UTF8::Instance(), 0, out, 3, &bytes), 3u);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "UTF");
    // A null destination with no room only measures: four units from index 1 need four bytes.
    EXPECT_EQ(literal->Encode(Range{1, 4}, ASCII::Instance(), 0, nullptr, 0, &bytes), 4u);
    EXPECT_EQ(bytes, 4u);
    // The encoding is null too, so the range has to be checked first for this error to appear.
    ExpectRaise<EskOutOfRange>(
        [&] {
            literal->Encode(Range{6, 0}, nullptr, 0, nullptr, 0, &bytes);
        },
        "Index out of bounds 6  [0:5]");
    ExpectRaise<EskNullPtr>([&] { literal->Encode(Range{0, 5}, nullptr, 0, out, 5, &bytes); }, "");
    // Null is refused once room is claimed for it, unlike in the measuring call above.
    ExpectRaise<EskNullPtr>(
        [&] {
            literal->Encode(Range{0, 5}, UTF8::Instance(), 0, nullptr, 5, &bytes);
        },
        "");
}

TEST_F(EskLiteralTest, CStringWithAnEncodingIsTheTextItself) {
    EskLiteral* literal = MakeLiteral("US-ASCII", 8);
    // These compare addresses, not characters: both encodings return the stored text without a
    // conversion.
    EXPECT_EQ(literal->CString(ASCII::Instance()), literal->CString());
    EXPECT_EQ(literal->CString(UTF8::Instance()), literal->CString());
    ExpectRaise<EskNullPtr>([&] { literal->CString(nullptr); }, "");
    char buffer[4];
    // Eight characters and a terminator need nine bytes. With four, the call reports failure but
    // still leaves three characters and a terminator.
    EXPECT_FALSE(literal->GetCString(buffer, sizeof(buffer), UTF8::Instance()));
    EXPECT_STREQ(buffer, "US-");
}

TEST_F(EskLiteralTest, DescribeShowsTheText) {
    EskLiteral* literal = MakeLiteral("described literal", 17);
    Ref<UTF16String> out = eskfoundation::util::FormatString("<%@>", literal);
    EXPECT_EQ(Text(out.Get()), "<described literal>");
}

TEST(EskLiteralCacheTest, HoldsUpTo384Literals) {
    auto cache = std::make_unique<EskLiteralCache>();
    std::vector<std::string> texts = Texts(EskLiteralCache::kMaxLiterals, "text ");
    std::vector<EskLiteral*> literals;
    for (const std::string& text : texts) literals.push_back(Add(*cache, text));
    EXPECT_EQ(cache->Count(), 384);
    // Adding each text again must return the pointer from the first round, and the inner loop
    // checks that no two texts share an object.
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(Add(*cache, texts[i]), literals[i]) << "every literal is found again";
        EXPECT_STREQ(literals[i]->CString(), texts[i].c_str());
        for (size_t j = 0; j < i; ++j) ASSERT_NE(literals[i], literals[j]);
    }
    EXPECT_EQ(cache->Count(), 384) << "finding adds nothing";
}

TEST(EskLiteralCacheDeathTest, The385thTextEndsTheProcess) {
    // In this style the child process runs the test again from its start, so it fills a table of
    // its own before it reaches the fatal call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto cache = std::make_unique<EskLiteralCache>();
    std::vector<std::string> texts = Texts(EskLiteralCache::kMaxLiterals + 1, "overrun ");
    for (int i = 0; i < EskLiteralCache::kMaxLiterals; ++i)
        Add(*cache, texts[static_cast<size_t>(i)]);
    EXPECT_DEATH(Add(*cache, texts.back()),
                 esktest::ContainsPattern(
                     "Fatal error in eskfoundation::impl::EskLiteralCache::Add\r\n - Literal Cache "
                     "overrun!"));
    // The overrun ended the child only, so this process still has its full table of 384 and can
    // look texts up in it.
    EXPECT_EQ(Add(*cache, texts[0])->Length(), static_cast<int32_t>(texts[0].size()))
        << "a known text is still found in a full table";
}

TEST(EskLiteralCacheTest, ConcurrentRequestsAgreeOnOneObject) {
    auto cache = std::make_unique<EskLiteralCache>();
    std::vector<std::string> texts = Texts(100, "shared ");
    constexpr int kThreads = 8;
    // Sized before the threads start, so the outer vector does not move, and each thread appends
    // to its own inner vector without a lock.
    std::vector<std::vector<EskLiteral*>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            // Each thread reports in and then waits for the other seven, so that their first
            // requests overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (const std::string& text : texts)
                seen[static_cast<size_t>(t)].push_back(Add(*cache, text));
        });
    }
    // The joins must come before the checks, which read what the threads wrote.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache->Count(), 100);
    // Equal vectors mean the same pointers in the same order, so 800 requests ended in 100 shared
    // objects.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
}

}  // namespace
