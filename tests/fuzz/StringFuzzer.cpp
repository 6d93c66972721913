// Fuzzes the string object over any UTF-16 units: unit access and copies with any index and
// range (out of range raises EskOutOfRange with the documented message), encoding a range
// into a destination of any room (exactly the bytes that fit, a pair never split), C strings
// in UTF-8 and US-ASCII, and equality and hashing against copies and literals.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/util/ASCII.h"
#include "eskfoundation/util/UTF8.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Fail;
using fuzzsupport::ReferenceUTF8;
using eskfoundation::Ref;
using eskfoundation::data::Range;
using eskfoundation::data::UTF16String;

std::u16string Text(const eskfoundation::data::IEskString* string) {
    // The length decides how much is copied, not a terminator, so zero units inside the text are
    // kept.
    return std::u16string(reinterpret_cast<const char16_t*>(string->Characters()),
                          static_cast<size_t>(string->Length()));
}

// Keeps the low byte of each unit, which is enough to compare with the ASCII messages expected
// here. A null message becomes an empty string and so matches none of them.
std::string Narrow(const eskfoundation::data::IEskString* message) {
    std::string text;
    if (message == nullptr) return text;
    for (char16_t c : Text(message)) text += static_cast<char>(c);
    return text;
}

// Expects EskOutOfRange "Index out of bounds <index>  [0:<length>]".
template <class F>
void ExpectOutOfRange(F f, int64_t index, int32_t length) {
    // Stays empty when f returns without raising, so a missing exception fails the comparison
    // below just as a wrong message does. Other exception types are not caught here.
    std::string message;
    try {
        f();
    } catch (const eskfoundation::base::EskOutOfRange& e) {
        message = Narrow(e.Message());
    }
    // Index 5 on a string of 3 units must read "Index out of bounds 5  [0:3]", with two spaces
    // before the bracket.
    const std::string expected = "Index out of bounds " + std::to_string(index) + "  [0:" +
                                 std::to_string(length) + "]";
    Check(message == expected, "an index or range out of bounds raised otherwise");
}

// One draw in four takes both fields from the full 64-bit range; the others stay near the string.
// Exhausted input yields zeros, and so the empty range at the start, which is valid for any
// string.
Range MakeRange(FuzzedDataProvider& input, size_t length) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            // Huge values are out of range however they add up.
            return {input.ConsumeIntegral<uint64_t>(), input.ConsumeIntegral<uint64_t>()};
        default: {
            // Both fields may reach length + 1, so ranges that just fit and just miss both come
            // up. For 3 units, start 3 with length 0 is valid, while start 2 with length 2 is not.
            const uint64_t start = input.ConsumeIntegralInRange<uint64_t>(0, length + 1);
            return {start, input.ConsumeIntegralInRange<uint64_t>(0, length + 1)};
        }
    }
}

bool Valid(const Range& r, size_t length) {
    // Subtracting avoids the wrap a sum could have: start 2^64-1 with length 2 would add up to 1
    // and look valid. The first test must come first, as it keeps length - r.start from going
    // below zero.
    return r.start <= length && r.length <= length - r.start;
}

// The index the message shows for a bad range.
int64_t ShownIndex(const Range& r, size_t length) {
    // A start inside the string shows the end of the range, any other start shows itself: for 4
    // units, start 2 with length 5 shows 7, and start 9 shows 9. The cast keeps the low 32 bits,
    // so start 1 with length 0xFFFFFFFF shows 0.
    return static_cast<int32_t>(r.start < length ? r.start + r.length : r.start);
}

void UnitAccess(FuzzedDataProvider& input, const UTF16String& s, const std::u16string& units) {
    const int32_t length = s.Length();
    // Reaches past both ends, so negative indexes, the index equal to the length and the one after
    // it are tried. For an empty string every draw is out of range.
    const int32_t index = input.ConsumeIntegralInRange<int32_t>(-2, length + 1);
    if (index >= 0 && index < length) {
        Check(s.CharAt(index) == units[static_cast<size_t>(index)], "CharAt gave another unit");
    } else {
        ExpectOutOfRange([&] { s.CharAt(index); }, index, length);
    }
    const Range range = MakeRange(input, units.size());
    if (!Valid(range, units.size())) {
        // One unit of room whatever the range asks for, since a huge length could not be
        // allocated. The call has to raise before it copies anything.
        std::vector<uint16_t> dst(1);
        ExpectOutOfRange([&] { s.GetChars(dst.data(), range); }, ShownIndex(range, units.size()),
                         length);
        return;
    }
    // Exactly the room the range needs. A valid range is no longer than the string, so this stays
    // small.
    std::vector<uint16_t> dst(range.length);
    s.GetChars(dst.data(), range);
    Check(std::u16string(dst.begin(), dst.end()) == units.substr(range.start, range.length),
          "GetChars copied other units");
}

void EncodeRange(FuzzedDataProvider& input, const UTF16String& s, const std::u16string& units) {
    const Range range = MakeRange(input, units.size());
    const bool ascii = input.ConsumeBool();
    eskfoundation::util::IEskEncoding* encoding =
        ascii ? static_cast<eskfoundation::util::IEskEncoding*>(eskfoundation::util::ASCII::Instance())
              : eskfoundation::util::UTF8::Instance();
    // Zero stands for no replacement: the US-ASCII model below then ends at the first unit above
    // 0x7F instead of writing '?'.
    const uint8_t replacement = input.ConsumeBool() ? '?' : 0;
    // One UTF-16 unit takes at most three bytes in UTF-8, a pair four for its two units, so the
    // room runs from nothing to more than the whole string needs.
    const size_t room = input.ConsumeIntegralInRange<size_t>(0, 3 * units.size() + 2);
    // Never empty: a null destination would make the call a measurement.
    std::vector<uint8_t> dst(std::max<size_t>(room, 1));
    size_t bytes = 0;
    if (!Valid(range, units.size())) {
        ExpectOutOfRange([&] { s.Encode(range, encoding, replacement, dst.data(), room, &bytes); },
                         ShownIndex(range, units.size()), s.Length());
        return;
    }
    const std::u16string part = units.substr(range.start, range.length);
    // Where the conversion may stop and the bytes up to there.
    std::string full;
    // A flat list of stops, each a count of units followed by a count of bytes. The leading 0, 0
    // fits any room, so there is always a stop to choose.
    std::vector<size_t> ends{0, 0};
    if (ascii) {
        for (char16_t c : part) {
            if (c > 0x7F && replacement == 0) break;
            full += c > 0x7F ? static_cast<char>(replacement) : static_cast<char>(c);
            // The units of the previous stop lie two from the end, and this must be read before
            // the new entry is added. "ab" gives 0, 0, 1, 1, 2, 2.
            ends.push_back(ends[ends.size() - 2] + 1);
            ends.push_back(full.size());
        }
    } else {
        full = ReferenceUTF8(part, &ends);
    }
    size_t measured = 0;
    const size_t measuredUnits = s.Encode(range, encoding, replacement, nullptr, 0, &measured);
    // A measurement counts every unit of the range as consumed.
    Check(measured == full.size() && measuredUnits == part.size(),
          "measuring counted other bytes or units");
    const size_t consumed = s.Encode(range, encoding, replacement, dst.data(), room, &bytes);
    // The last character end that fits the room.
    size_t expectUnits = 0;
    size_t expectBytes = 0;
    // Runs through all stops without breaking off, so the last one that fits wins. For a letter
    // followed by a surrogate pair in UTF-8, a room of 4 leaves 1 unit and 1 byte, because the
    // pair would end at byte 5.
    for (size_t i = 0; i < ends.size(); i += 2) {
        if (ends[i + 1] <= room) {
            expectUnits = ends[i];
            expectBytes = ends[i + 1];
        }
    }
    Check(consumed == expectUnits && bytes == expectBytes, "Encode stopped elsewhere");
    // The check before this one has tied bytes to a stop within both the room and the expected
    // text, so the comparison stays inside both buffers.
    Check(std::memcmp(dst.data(), full.data(), bytes) == 0, "Encode wrote other bytes");
}

void CStrings(FuzzedDataProvider& input, const UTF16String& s, const std::u16string& units) {
    const std::string utf8 = ReferenceUTF8(units);
    // One byte more than the text takes in the terminator. Comparing memory rather than C strings
    // also covers what follows a zero unit.
    Check(std::memcmp(s.CString(), utf8.c_str(), utf8.size() + 1) == 0, "CString() differs");

    bool nonASCII = false;
    for (char16_t c : units) nonASCII |= c > 0x7F;
    std::string message;
    const char* ascii = nullptr;
    try {
        ascii = s.CString(eskfoundation::util::ASCII::Instance());
    } catch (const eskfoundation::base::EskException& e) {
        message = Narrow(e.Message());
    }
    if (nonASCII) {
        // The message is still empty if nothing was raised, so a call that quietly returned text
        // fails here too.
        Check(message == "IEskString::CString failed", "a US-ASCII CString of other text");
    } else {
        // Text without units above 0x7F has the same bytes in US-ASCII and UTF-8, so the UTF-8
        // reference serves for both.
        Check(ascii != nullptr && std::memcmp(ascii, utf8.c_str(), utf8.size() + 1) == 0,
              "US-ASCII CString differs");
    }

    // Covers no buffer, one too short, an exact fit and one byte to spare.
    const size_t size = input.ConsumeIntegralInRange<size_t>(0, utf8.size() + 2);
    std::vector<char> buffer(size);
    const bool all = s.GetCString(buffer.data(), size, eskfoundation::util::UTF8::Instance());
    // The terminator needs a byte of its own: 5 bytes of text are complete in a size of 6 but not
    // of 5. Testing for zero first keeps size - 1 from wrapping.
    Check(all == (size > 0 && utf8.size() <= size - 1), "GetCString told otherwise");
    if (size > 0) {
        // A terminator is expected even when the text was cut. With a zero unit in the text, only
        // the part before it is compared.
        const size_t written = std::strlen(buffer.data());
        Check(written < size && utf8.compare(0, written, buffer.data(), written) == 0,
              "GetCString wrote other than a prefix");
    }
}

void Equality(FuzzedDataProvider& input, const UTF16String& s, const std::u16string& units) {
    Ref<UTF16String> copy = UTF16String::Create(
        reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size()));
    Check(s.Equals(copy.Get()) && copy->Equals(&s) && s.Hash() == copy->Hash(),
          "equal strings unequal or hashed apart");
    // There is no unit to change in an empty string, and size() - 1 below would wrap.
    if (units.empty()) return;
    std::u16string other = units;
    const size_t at = input.ConsumeIntegralInRange<size_t>(0, units.size() - 1);
    // The sum wraps at 16 bits, and adding 1 to 0xFFFF can never give the old unit back: 0xFFFF
    // plus 1 becomes 0.
    other[at] = static_cast<char16_t>(other[at] + input.ConsumeIntegralInRange<uint16_t>(1, 0xFFFF));
    Ref<UTF16String> changed = UTF16String::Create(
        reinterpret_cast<const uint16_t*>(other.data()), static_cast<int64_t>(other.size()));
    Check(!s.Equals(changed.Get()) && !changed->Equals(&s), "different strings equal");
    // Only the first and last eight units of a long string take part in its hash.
    if (units.size() > 16 && at >= 8 && at < units.size() - 8) {
        // In 20 units the middle is 8 to 11. Nothing is asked of the hash when an outer unit
        // changes, since different strings may share one.
        Check(s.Hash() == changed->Hash(), "a middle unit changed the hash");
    }
}

// A literal and a string of the same ASCII text are equal and hash alike, in both directions.
void AgainstLiteral(FuzzedDataProvider& input) {
    static const char kText[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+-";
    // 16 and 17 lie on either side of the length from which the hash skips middle units; 64 uses
    // the whole text.
    constexpr int32_t kLengths[] = {0, 1, 3, 16, 17, 40, 64};
    const int32_t length =
        kLengths[input.ConsumeIntegralInRange<size_t>(0, sizeof kLengths / sizeof kLengths[0] - 1)];
    eskfoundation::impl::EskLiteral* literal = eskfoundation::impl::MakeLiteral(kText, length);
    std::u16string units(kText, kText + length);
    const bool same = input.ConsumeBool();
    if (!same && length > 0) {
        // This unit is not ASCII, so it differs from whatever character of the text it replaces.
        units[input.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(length) - 1)] = u'\u00e9';
    }
    Ref<UTF16String> string = UTF16String::Create(reinterpret_cast<const uint16_t*>(units.data()),
                                                  static_cast<int64_t>(units.size()));
    // With length 0 nothing was replaced, so the two are equal even when a difference was asked
    // for.
    const bool equal = same || length == 0;
    Check(string->Equals(literal) == equal && literal->Equals(string.Get()) == equal,
          "a literal and a string compare wrongly");
    if (equal) Check(string->Hash() == literal->Hash(), "a literal and an equal string hash apart");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Pushed before the first string is made and popped only after the inner block has ended, so
    // the reference held by s is gone before the pool is emptied.
    eskfoundation::base::IEskAutoReleasePool* pool = eskfoundation::base::AutoReleasePool::Push();
    {
        std::u16string units;
        const size_t count = input.ConsumeIntegralInRange<size_t>(0, 200);
        for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
            uint16_t unit = input.ConsumeIntegral<uint16_t>();
            // Turns a sixteenth of all units into surrogates, which would otherwise be rare:
            // 0x1ABC becomes 0xDABC. High and low halves come in any order, paired or alone.
            if ((unit & 0xF000) == 0x1000) unit = static_cast<uint16_t>(0xD800 | (unit & 0x7FF));
            // Another sixteenth becomes ASCII, zero included: 0x2041 becomes 0x41. Without it,
            // text that is wholly US-ASCII would hardly come up.
            if ((unit & 0xF000) == 0x2000) unit &= 0x7F;
            units.push_back(unit);
        }
        Ref<UTF16String> s = UTF16String::Create(reinterpret_cast<const uint16_t*>(units.data()),
                                                 static_cast<int64_t>(units.size()));
        // Also asks for a zero unit right after the text, beyond what Length() counts.
        Check(s->Length() == static_cast<int32_t>(units.size()) && Text(s.Get()) == units &&
                  s->Characters()[units.size()] == 0,
              "the string holds other units");
        // All steps share one string, so a call that altered it would show up in a later step.
        for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
            switch (input.ConsumeIntegralInRange(0, 4)) {
                case 0:
                    UnitAccess(input, *s, units);
                    break;
                case 1:
                    EncodeRange(input, *s, units);
                    break;
                case 2:
                    CStrings(input, *s, units);
                    break;
                case 3:
                    Equality(input, *s, units);
                    break;
                default:
                    AgainstLiteral(input);
                    break;
            }
        }
    }
    pool->Pop();
    return 0;
}
