// Fuzzes the formatter: formats and arguments drawn from the input, each directive's output
// checked against snprintf where C defines the directive, and against the formatter's own rules
// for its text, object and pointer directives; a bad directive must raise exactly the message
// its grammar gives, after the text before it and with nothing after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/Format.h"

namespace {

using eskfoundation::Ref;
using eskfoundation::data::UTF16String;

constexpr char kConversions[] = "&@SnpsCXcdiouxEGefg";
// Characters that are no conversion. Those that the parser could still read as a flag, digit,
// precision, '*', length modifier or '%' end the directive only where it has passed that part.
constexpr char kForeign[] = "yIqLzjtaAF!\n\x7f\xe9-+ #05.*%hl";

const char* const kInvalid = "Invalid format spec";
const char* const kStarWidth = "'*' not supported as field width";
const char* const kStarPrecision = "'*' not supported as field precision";

enum class ArgKind { kInt, kChars, kUnits, kObject, kAny, kPointer, kDouble };

struct Arg {
    ArgKind kind = ArgKind::kInt;
    int32_t integer = 0;
    double floating = 0;
    const char* chars = nullptr;
    const uint16_t* units = nullptr;
    size_t length = 0;  // of chars or units, which need no terminator within a precision
    const UTF16String* object = nullptr;
    void* pointer = nullptr;
};

// One directive as generated: its parts, and the text they make.
struct Directive {
    std::string flags;
    bool starWidth = false;
    std::string width;  // digits as written
    bool hasPrecision = false;
    bool starPrecision = false;
    std::string precision;
    std::string modifiers;
    char conversion = 'd';

    std::string Text() const {
        std::string text = "%" + flags;
        text += starWidth ? "*" : width;
        if (hasPrecision) text += "." + std::string(starPrecision ? "*" : precision);
        text += modifiers;
        if (conversion != 0) text += conversion;
        return text;
    }
};

// What the formatter must do with a directive, by its grammar: "" when it is accepted, else the
// message it raises. Every stored character needs the record to hold fewer than 15, and the
// closing NUL too, so a directive has at most 14 characters.
std::string ExpectedError(const Directive& d) {
    int length = 1;
    auto store = [&length](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (length >= 15) return false;
            ++length;
        }
        return true;
    };
    if (!store(d.flags.size())) return kInvalid;
    if (d.starWidth) return kStarWidth;
    if (!store(d.width.size())) return kInvalid;
    if (d.hasPrecision) {
        if (!store(1)) return kInvalid;
        if (d.starPrecision) return kStarPrecision;
        if (!store(d.precision.size())) return kInvalid;
    }
    if (!store(d.modifiers.size())) return kInvalid;
    if (d.conversion == 0 || std::strchr(kConversions, d.conversion) == nullptr) return kInvalid;
    if (!store(1) || length >= 15) return kInvalid;
    return "";
}

std::u16string Units(const char* bytes, size_t count) {
    std::u16string units;
    for (size_t i = 0; i < count; ++i) units.push_back(static_cast<unsigned char>(bytes[i]));
    return units;
}

std::u16string Units(const std::string& bytes) { return Units(bytes.data(), bytes.size()); }

// The numeric rule: the directive as written, handed to the C library with a 256-byte buffer.
template <class Value>
std::u16string Snprintf(const std::string& directive, Value value) {
    char buffer[256];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof buffer, directive.c_str(), value);
#pragma clang diagnostic pop
    return Units(buffer, std::strlen(buffer));
}

int32_t Number(const std::string& digits) {
    return digits.empty() ? -1 : static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10));
}

// The string rule: at most `precision` units, blanks up to the width, on the side '-' says.
std::u16string Padded(const Directive& d, const std::u16string& text) {
    const int32_t precision = d.hasPrecision ? std::max(Number(d.precision), 0) : -1;
    std::u16string shown =
        precision >= 0 ? text.substr(0, static_cast<size_t>(precision)) : text;
    const int32_t width = Number(d.width);
    const size_t fill =
        width > 0 && static_cast<size_t>(width) > shown.size() ? width - shown.size() : 0;
    const bool left = d.flags.find('-') != std::string::npos;
    return left ? shown + std::u16string(fill, u' ') : std::u16string(fill, u' ') + shown;
}

std::u16string Hex(const void* pointer) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return Units(text, 16);
}

bool StandardIntegerModifier(const std::string& m) {
    return m.empty() || m == "h" || m == "hh" || m == "l" || m == "ll";
}

// The output of an accepted directive, or nothing when neither C nor the formatter's own
// rules fix it (the formatter must still not fail).
std::optional<std::u16string> ExpectedOutput(const Directive& d, const Arg& a) {
    const std::string text = d.Text();
    const std::u16string null = u"(null)";
    switch (d.conversion) {
        case '&':
            return a.object == nullptr ? null : u"eskfoundation::data::UTF16String";
        case '@':
            if (a.object == nullptr) return null;
            return std::u16string(reinterpret_cast<const char16_t*>(a.object->Characters()),
                                  static_cast<size_t>(a.object->Length()));
        case 'C':
            return std::u16string(1, static_cast<char16_t>(static_cast<uint32_t>(a.integer)));
        case 'c':
            return std::u16string(1, static_cast<char16_t>(static_cast<uint8_t>(a.integer)));
        case 's': {
            if (a.chars == nullptr) return null;
            const std::u16string padded = Padded(d, Units(a.chars, a.length));
            // Where C defines %s the same way, the formatter must agree with it too.
            const bool defined = d.flags.find('#') == std::string::npos && d.modifiers.empty() &&
                                 (d.width.empty() || d.width[0] != '0');
            if (defined && Snprintf(text, a.chars) != padded.substr(0, 255)) {
                std::fprintf(stderr, "the string rule and snprintf disagree on %s\n", text.c_str());
                std::abort();
            }
            return padded;
        }
        case 'S':
            if (a.units == nullptr) return null;
            return Padded(d, std::u16string(reinterpret_cast<const char16_t*>(a.units), a.length));
        case 'n':
            return a.pointer == nullptr ? null : u"";
        case 'p':
            if (a.pointer == nullptr) return null;
            if (text == "%p") return Hex(a.pointer);
            if (text == "%#p") return u"0X" + Hex(a.pointer);
            return std::nullopt;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            const bool alternateDefined =
                d.conversion == 'o' || d.conversion == 'x' || d.conversion == 'X';
            if (!StandardIntegerModifier(d.modifiers) ||
                (!alternateDefined && d.flags.find('#') != std::string::npos)) {
                return std::nullopt;
            }
            const bool isSigned = d.conversion == 'd' || d.conversion == 'i';
            // The low 32 bits, widened with zeros, also under 'l' and 'll'.
            const uint32_t low = static_cast<uint32_t>(a.integer);
            if (d.modifiers == "l") {
                return isSigned ? Snprintf(text, static_cast<long>(low))
                                : Snprintf(text, static_cast<unsigned long>(low));
            }
            if (d.modifiers == "ll") {
                return isSigned ? Snprintf(text, static_cast<long long>(low))
                                : Snprintf(text, static_cast<unsigned long long>(low));
            }
            return isSigned ? Snprintf(text, a.integer) : Snprintf(text, low);
        }
        default:
            if (!d.modifiers.empty() && d.modifiers != "l") return std::nullopt;
            return Snprintf(text, a.floating);
    }
}

// The literal text of the format and what it prints: CR LF for a line feed, '%' for "%%".
void AddLiteral(const std::string& raw, std::string& format, std::u16string& printed) {
    for (char c : raw) {
        if (c == 0) continue;
        if (c == '%') {
            format += "%%";
            printed += u'%';
        } else if (c == '\n') {
            format += c;
            printed += u"\r\n";
        } else {
            format += c;
            printed += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
    }
}

std::string Digits(FuzzedDataProvider& input) {
    // Leading zeros reach the capacity limit; the value stays small so that padding is cheap.
    std::string digits(input.ConsumeIntegralInRange<int>(0, 12), '0');
    const int value = input.ConsumeIntegralInRange<int>(0, 999);
    if (value > 0 || digits.empty()) digits += std::to_string(value);
    return digits;
}

// True when the parser, at the place of the conversion, would take `c` as part of the directive
// still being written: a length modifier always, and before any modifier a width digit, a
// precision, a '*' or a flag where those may still come, or the '%' of "%%".
bool ReadsAsPart(const Directive& d, char c) {
    if (c == 'h' || c == 'l') return true;
    if (!d.modifiers.empty()) return false;
    const bool digits = c >= '0' && c <= '9';
    if (d.hasPrecision) return !d.starPrecision && (digits || (c == '*' && d.precision.empty()));
    if (digits || c == '.') return !d.starWidth;
    const bool noWidth = d.width.empty() && !d.starWidth;
    if (c == '*' || (c != 0 && std::strchr("-+ #", c) != nullptr)) return noWidth;
    return c == '%' && noWidth && d.flags.empty();
}

Directive MakeDirective(FuzzedDataProvider& input) {
    Directive d;
    const size_t flagCount = input.ConsumeIntegralInRange<int>(0, 16);
    for (size_t i = 0; i < flagCount; ++i) d.flags += "-+ #"[input.ConsumeIntegralInRange<int>(0, 3)];
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            d.starWidth = true;
            break;
        case 1:
        case 2:
            d.width = Digits(input);
            break;
        default:
            break;
    }
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            d.hasPrecision = true;
            d.starPrecision = true;
            break;
        case 1:
            d.hasPrecision = true;
            break;
        case 2:
            d.hasPrecision = true;
            d.precision = Digits(input);
            break;
        default:
            break;
    }
    const size_t modifierCount = input.ConsumeIntegralInRange<int>(0, 4);
    for (size_t i = 0; i < modifierCount; ++i) d.modifiers += input.ConsumeBool() ? 'l' : 'h';
    const size_t pick = input.ConsumeIntegralInRange<size_t>(0, sizeof kConversions + sizeof kForeign);
    if (pick < sizeof kConversions - 1) {
        d.conversion = kConversions[pick];
    } else if (pick < sizeof kConversions - 1 + sizeof kForeign - 1) {
        d.conversion = kForeign[pick - (sizeof kConversions - 1)];
    } else {
        d.conversion = 0;
    }
    if (ReadsAsPart(d, d.conversion)) d.conversion = 'y';
    return d;
}

// Arguments live until the input has been run; strings and objects come from the input too. A
// deque keeps every text where it is while more are added.
struct Arguments {
    std::deque<std::string> texts;
    std::deque<std::u16string> unitTexts;
    // Texts cut to the precision, without a terminator, in blocks of exactly that size.
    std::deque<std::vector<char>> cutTexts;
    std::deque<std::vector<uint16_t>> cutUnitTexts;
    std::vector<Ref<UTF16String>> objects;
    int sentinel = 0x5EED;
    char local = 0;
};

Arg MakeArg(FuzzedDataProvider& input, const Directive& d, Arguments& store) {
    Arg a;
    const bool null = input.ConsumeIntegralInRange<int>(0, 7) == 0;
    // A text longer than the precision need not be terminated: the formatter reads no further.
    const int32_t precision = d.hasPrecision && !d.starPrecision ? std::max(Number(d.precision), 0) : -1;
    const bool cut = precision >= 0 && input.ConsumeBool();
    switch (d.conversion) {
        case 's': {
            a.kind = ArgKind::kChars;
            std::string text = input.ConsumeRandomLengthString(64);
            text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
            store.texts.push_back(std::move(text));
            a.length = store.texts.back().size();
            if (cut && a.length > static_cast<size_t>(precision)) {
                const std::string& whole = store.texts.back();
                store.cutTexts.emplace_back(whole.begin(), whole.begin() + precision);
                a.length = static_cast<size_t>(precision);
                if (!null) a.chars = store.cutTexts.back().data();
            } else if (!null) {
                a.chars = store.texts.back().c_str();
            }
            return a;
        }
        case 'S': {
            a.kind = ArgKind::kUnits;
            std::u16string units;
            const size_t count = input.ConsumeIntegralInRange<int>(0, 40);
            for (size_t i = 0; i < count; ++i) {
                const char16_t unit = input.ConsumeIntegral<char16_t>();
                if (unit != 0) units.push_back(unit);
            }
            store.unitTexts.push_back(std::move(units));
            a.length = store.unitTexts.back().size();
            if (cut && a.length > static_cast<size_t>(precision)) {
                const std::u16string& whole = store.unitTexts.back();
                store.cutUnitTexts.emplace_back(whole.begin(), whole.begin() + precision);
                a.length = static_cast<size_t>(precision);
                if (!null) a.units = store.cutUnitTexts.back().data();
            } else if (!null) {
                a.units = reinterpret_cast<const uint16_t*>(store.unitTexts.back().c_str());
            }
            return a;
        }
        case '@':
        case '&': {
            a.kind = d.conversion == '@' ? ArgKind::kObject : ArgKind::kAny;
            std::u16string units;
            const size_t count = input.ConsumeIntegralInRange<int>(0, 40);
            for (size_t i = 0; i < count; ++i) units.push_back(input.ConsumeIntegral<char16_t>());
            store.objects.push_back(UTF16String::Create(
                reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size())));
            if (!null) a.object = store.objects.back().Get();
            return a;
        }
        case 'n':
            a.kind = ArgKind::kPointer;
            if (!null) a.pointer = &store.sentinel;
            return a;
        case 'p':
            a.kind = ArgKind::kPointer;
            if (!null) a.pointer = &store.local;
            return a;
        case 'E':
        case 'G':
        case 'e':
        case 'f':
        case 'g': {
            a.kind = ArgKind::kDouble;
            // Any bit pattern: infinities, NaNs and subnormals included.
            const uint64_t bits = input.ConsumeIntegral<uint64_t>();
            std::memcpy(&a.floating, &bits, sizeof bits);
            return a;
        }
        default:
            a.kind = ArgKind::kInt;
            a.integer = input.ConsumeIntegral<int32_t>();
            return a;
    }
}

// Calls `f` with the argument as the type its directive reads.
template <class F>
void WithValue(const Arg& a, F f) {
    switch (a.kind) {
        case ArgKind::kInt:
            return f(a.integer);
        case ArgKind::kChars:
            return f(a.chars);
        case ArgKind::kUnits:
            return f(a.units);
        case ArgKind::kObject:
            return f(static_cast<const eskfoundation::IEskType*>(a.object));
        case ArgKind::kAny:
            return f(static_cast<const void*>(a.object));
        case ArgKind::kPointer:
            return f(a.pointer);
        case ArgKind::kDouble:
            return f(a.floating);
    }
}

std::u16string MessageOf(const eskfoundation::base::EskIllegalArgument& e) {
    const eskfoundation::data::IEskString* message = e.Message();
    if (message == nullptr) return u"<no message>";
    return std::u16string(reinterpret_cast<const char16_t*>(message->Characters()),
                          static_cast<size_t>(message->Length()));
}

[[noreturn]] void Fail(const char* what, const std::string& format) {
    std::fprintf(stderr, "%s; format \"%s\"\n", what, format.c_str());
    std::abort();
}

// One call of the formatter: literal text and one or two directives.
void RunSegment(FuzzedDataProvider& input, eskfoundation::impl::UTF16Builder& builder,
                Arguments& store) {
    std::string format;
    std::u16string expected;
    bool checked = true;
    std::u16string error;
    AddLiteral(input.ConsumeRandomLengthString(24), format, expected);
    std::vector<Arg> args;
    const int directives = input.ConsumeIntegralInRange<int>(1, 2);
    for (int i = 0; i < directives && error.empty(); ++i) {
        const Directive d = MakeDirective(input);
        args.push_back(MakeArg(input, d, store));
        if (d.conversion == 0 && d.Text() == "%") {
            // A lone '%' at the end of the format is written as it stands.
            format += '%';
            if (checked) expected += u'%';
            break;
        }
        format += d.Text();
        const std::string message = ExpectedError(d);
        if (!message.empty()) {
            error = Units(message);
            break;
        }
        if (checked) {
            const std::optional<std::u16string> out = ExpectedOutput(d, args.back());
            if (out) {
                expected += *out;
            } else {
                checked = false;
            }
        }
        if (d.conversion == 0) break;
        std::string literal = input.ConsumeRandomLengthString(24);
        std::u16string printed;
        AddLiteral(literal, format, printed);
        if (checked) expected += printed;
    }

    const int32_t start = builder.Length();
    std::u16string raised;
    try {
        if (args.size() == 1) {
            WithValue(args[0], [&](auto x) {
                eskfoundation::util::AppendFormat(&builder, format.c_str(), x);
            });
        } else {
            WithValue(args[0], [&](auto x) {
                WithValue(args[1], [&](auto y) {
                    eskfoundation::util::AppendFormat(&builder, format.c_str(), x, y);
                });
            });
        }
    } catch (const eskfoundation::base::EskIllegalArgument& e) {
        raised = MessageOf(e);
    }
    if (raised != error) Fail("wrong exception", format);
    if (store.sentinel != 0x5EED) Fail("%n wrote through its argument", format);
    const std::u16string got(reinterpret_cast<const char16_t*>(builder.Buffer()) + start,
                             static_cast<size_t>(builder.Length() - start));
    const bool same = checked ? got == expected : got.compare(0, expected.size(), expected) == 0;
    if (!same) Fail("wrong output", format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    eskfoundation::base::IEskAutoReleasePool* pool = eskfoundation::base::AutoReleasePool::Push();
    {
        Arguments store;
        // Inline at first, so that the first segments also move the text to the heap.
        eskfoundation::impl::UTF16BuilderT<64> inlineBuilder;
        eskfoundation::impl::UTF16Builder plainBuilder(0);
        eskfoundation::impl::UTF16Builder& builder =
            input.ConsumeBool() ? static_cast<eskfoundation::impl::UTF16Builder&>(inlineBuilder)
                                : plainBuilder;
        for (int segment = 0; segment < 16 && input.remaining_bytes() > 0; ++segment) {
            RunSegment(input, builder, store);
        }
    }
    pool->Pop();
    return 0;
}
