// Fuzzes the stand-in's pipe-name check and key: any UTF-16 units after any spelling of
// \\<host>\pipe\. A name is local exactly when its host is "." and its folder matches without
// case, with 1 to 247 units after it; another host makes it remote; anything else is invalid.
// Nothing past the terminator is read; the key is 48 lower-case hexadecimal digits; local names
// that differ only in the case of their letters share a key, and a name with one unit changed
// to a different character that has no case gets another key.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PipeNames.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Fail;
using Key = char[standin::kNameKeyLength + 1];

constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kPrefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
constexpr size_t kMaxName = 256;

// Pairs of letters that name the same pipe: ASCII, Latin-1, Greek and Cyrillic.
constexpr char16_t kCasePairs[][2] = {
    {u'a', u'A'}, {u'z', u'Z'}, {u'q', u'Q'}, {u'\u00e0', u'\u00c0'}, {u'\u00e9', u'\u00c9'},
    {u'\u00fe', u'\u00de'}, {u'\u00ff', u'\u0178'}, {u'\u03b1', u'\u0391'}, {u'\u03c9', u'\u03a9'},
    {u'\u03c2', u'\u03a3'}, {u'\u0430', u'\u0410'}, {u'\u044f', u'\u042f'}, {u'\u0451', u'\u0401'},
    {u'\u045f', u'\u040f'},
};

// True for units in no range that folding may touch, so that two different ones stay
// different after folding.
bool Caseless(char16_t c) {
    return !((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0xC0 && c <= 0x17F) ||
             (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x45F));
}

// The key of `units` as a NUL-terminated name in a block of exactly its size, so that a read
// past the terminator is caught.
standin::PipeNameKind KeyOf(const std::u16string& units, Key& key) {
    std::vector<char16_t> name(units.begin(), units.end());
    name.push_back(0);
    std::memset(key, '?', sizeof key);
    return standin::PipeNameKey(reinterpret_cast<LPCWSTR>(name.data()), key);
}

bool SameWithoutCase(const std::u16string& text, size_t at, const std::u16string& expected) {
    if (text.size() - at < expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char16_t c = text[at + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
        if (c != expected[i]) return false;
    }
    return true;
}

// The kind of a name by its form, and where its pipe's own name starts.
standin::PipeNameKind Classify(const std::u16string& name, size_t& nameStart) {
    if (name.size() > kMaxName || !SameWithoutCase(name, 0, u"\\\\")) {
        return standin::PipeNameKind::kInvalid;
    }
    const size_t hostEnd = std::min(name.find(u'\\', 2), name.size());
    nameStart = hostEnd + 6;
    if (hostEnd == 2 || !SameWithoutCase(name, hostEnd, u"\\pipe\\") || nameStart >= name.size()) {
        return standin::PipeNameKind::kInvalid;
    }
    return name.compare(2, hostEnd - 2, u".") == 0 ? standin::PipeNameKind::kLocal
                                                   : standin::PipeNameKind::kRemote;
}

void CheckKey(const Key& key) {
    for (size_t i = 0; i < standin::kNameKeyLength; ++i) {
        Check((key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f'),
              "a key digit is not lower-case hexadecimal");
    }
    Check(key[standin::kNameKeyLength] == '\0', "the key is not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The prefix in any case, mostly with the local host, sometimes with one unit spoilt.
    std::u16string prefix(kPrefix);
    if (input.ConsumeIntegralInRange(0, 5) == 0) {
        std::u16string host;
        const size_t hostLength = input.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < hostLength; ++i) {
            host.push_back(u".\\a-Z\u00e9"[input.ConsumeIntegralInRange(0, 5)]);
        }
        prefix = u"\\\\" + host + u"\\pipe\\";
    }
    for (char16_t& c : prefix) {
        if (c >= u'a' && c <= u'z' && input.ConsumeBool()) c = static_cast<char16_t>(c - 0x20);
    }
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        prefix[input.ConsumeIntegralInRange<size_t>(0, prefix.size() - 1)] =
            input.ConsumeIntegral<char16_t>();
    }
    // Mostly ASCII and the letters that fold; any unit too, NUL included (it ends the name).
    std::u16string tail;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 300);
    for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        const uint16_t raw = input.ConsumeIntegral<uint16_t>();
        switch (raw >> 14) {
            case 0:
                tail.push_back(static_cast<char16_t>(0x20 + (raw & 0x3F)));
                break;
            case 1:
                tail.push_back(kCasePairs[(raw & 0xFF) % (sizeof kCasePairs / sizeof kCasePairs[0])]
                                         [(raw >> 8) & 1]);
                break;
            default:
                tail.push_back(static_cast<char16_t>(raw));
                break;
        }
    }
    const std::u16string name = prefix + tail;
    const std::u16string visible = name.substr(0, name.find(u'\0'));

    Key key;
    const standin::PipeNameKind kind = KeyOf(name, key);
    size_t nameStart = 0;
    Check(kind == Classify(visible, nameStart), "a name was taken for another kind");
    if (kind != standin::PipeNameKind::kLocal) return 0;
    CheckKey(key);
    const size_t tailLength = visible.size() - kPrefixLength;

    // The same name with its letters swapped for their case partners, and the prefix in
    // upper case.
    std::u16string swapped = u"\\\\.\\PIPE\\" + visible.substr(kPrefixLength);
    for (size_t i = kPrefixLength; i < swapped.size(); ++i) {
        for (const auto& pair : kCasePairs) {
            if (swapped[i] == pair[0] || swapped[i] == pair[1]) {
                swapped[i] = pair[input.ConsumeBool() ? 1 : 0];
                break;
            }
        }
    }
    Key swappedKey;
    Check(KeyOf(swapped, swappedKey) == standin::PipeNameKind::kLocal &&
              std::memcmp(key, swappedKey, sizeof key) == 0,
          "names that differ only in case have different keys");

    // One unit that has no case, changed to another such unit: another pipe.
    const size_t at = kPrefixLength + input.ConsumeIntegralInRange<size_t>(0, tailLength - 1);
    const char16_t other = input.ConsumeIntegral<char16_t>();
    if (Caseless(visible[at]) && Caseless(other) && other != visible[at] && other != 0) {
        std::u16string changed = visible;
        changed[at] = other;
        Key changedKey;
        Check(KeyOf(changed, changedKey) == standin::PipeNameKind::kLocal &&
                  std::memcmp(key, changedKey, sizeof key) != 0,
              "names of different characters share a key");
    }
    return 0;
}
