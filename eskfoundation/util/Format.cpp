#include "eskfoundation/util/Format.h"

// vsnprintf_s: the C runtime declares it in <cstdio> on Windows, the stand-in in <windows.h>.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/data/IEskStringAppender.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/UTF16Builder.h"
#include "eskfoundation/util/TypeName.h"

// The %& directive takes a pointer to any polymorphic object: counted objects, but also the
// exceptions of the fatal reports and logs, which are no IEskType. Reading the run-time type
// through a common polymorphic probe is sound on the supported ABIs (every virtual table leads
// to the complete object's type information), but the sanitizer's dynamic-type check cannot
// know that, so it is switched off for that one read.
#if defined(__GNUC__)
#define ESK_ANY_POLYMORPHIC_OBJECT __attribute__((no_sanitize("vptr")))
#else
#define ESK_ANY_POLYMORPHIC_OBJECT
#endif

namespace eskfoundation::util {

namespace {

constexpr int kDirectiveRoom = 16;
constexpr int kNumericBuffer = 256;

enum ArgClass : int32_t { kInteger = 0, kPointer = 1, kFloating = 2 };

// One directive as written, from '%' through the conversion letter.
struct FormatSpec {
    char directive[kDirectiveRoom];
    int32_t directiveLength;
    bool leftAlign;
    int32_t width;
    int32_t precision;
    char conversion;
    int32_t argClass;
    const char* cursor;
    data::IEskStringAppender* out;
};

struct PolymorphicProbe {
    virtual ~PolymorphicProbe() = default;
};

ESK_ANY_POLYMORPHIC_OBJECT const std::type_info& TypeOfObject(const void* object) {
    return typeid(*static_cast<const PolymorphicProbe*>(object));
}

void AppendASCIIText(data::IEskStringAppender* out, const char* text) {
    out->AppendASCII(text, std::strlen(text));
}

const char kNull[] = "(null)";

[[noreturn]] void RaiseInvalidSpec() { base::RaiseIllegalArgument("Invalid format spec"); }

// Stores one more character of the directive; the record holds at most 14 plus the NUL.
void Store(FormatSpec& record, char c) {
    if (record.directiveLength >= kDirectiveRoom - 1) RaiseInvalidSpec();
    record.directive[record.directiveLength++] = c;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits into the directive and returns its value. Thirteen digits fit in a
// directive, more than 32 bits can hold, so the value saturates.
int32_t StoreNumber(FormatSpec& record) {
    int64_t value = 0;
    while (IsDigit(*record.cursor)) {
        Store(record, *record.cursor);
        value = value * 10 + (*record.cursor - '0');
        if (value > INT32_MAX) value = INT32_MAX;
        ++record.cursor;
    }
    return static_cast<int32_t>(value);
}

int32_t ClassOf(char conversion) {
    switch (conversion) {
        case '&':
        case '@':
        case 'S':
        case 'n':
        case 'p':
        case 's':
            return kPointer;
        case 'C':
        case 'X':
        case 'c':
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
            return kInteger;
        case 'E':
        case 'G':
        case 'e':
        case 'f':
        case 'g':
            return kFloating;
        default:
            return -1;
    }
}

// Parses the directive at record.cursor (on its '%') and leaves the cursor behind the letter.
void Parse(FormatSpec& record) {
    record.directive[0] = '%';
    record.directiveLength = 1;
    record.leftAlign = false;
    record.width = -1;
    record.precision = -1;
    record.conversion = 'd';
    record.argClass = kInteger;
    ++record.cursor;
    for (;;) {
        char c = *record.cursor;
        if (c != '-' && c != ' ' && c != '#' && c != '+') break;
        Store(record, c);
        if (c == '-') record.leftAlign = true;
        ++record.cursor;
    }
    if (*record.cursor == '*') base::RaiseIllegalArgument("'*' not supported as field width");
    if (IsDigit(*record.cursor)) record.width = StoreNumber(record);
    if (*record.cursor == '.') {
        Store(record, '.');
        ++record.cursor;
        if (*record.cursor == '*')
            base::RaiseIllegalArgument("'*' not supported as field precision");
        record.precision = StoreNumber(record);
    }
    while (*record.cursor == 'h' || *record.cursor == 'l') {
        Store(record, *record.cursor);
        ++record.cursor;
    }
    char conversion = *record.cursor;
    int32_t argClass = conversion == 0 ? -1 : ClassOf(conversion);
    if (argClass < 0) RaiseInvalidSpec();
    Store(record, conversion);
    ++record.cursor;
    if (record.directiveLength >= kDirectiveRoom - 1) RaiseInvalidSpec();
    record.directive[record.directiveLength] = 0;
    record.conversion = conversion;
    record.argClass = argClass;
}

// Hands one value to the C runtime's bounded formatter with the whole directive as format.
// Longer output is cut to 255 characters without an error.
void AppendNumeric(const FormatSpec* record, ...) {
    char buffer[kNumericBuffer];
    buffer[0] = 0;
    va_list value;
    va_start(value, record);
    vsnprintf_s(buffer, sizeof(buffer), _TRUNCATE, record->directive, value);
    va_end(value);
    buffer[kNumericBuffer - 1] = 0;
    data::AppendCString(record->out, buffer);
}

bool HasLongModifier(const FormatSpec& record) {
    return std::memchr(record.directive, 'l', static_cast<size_t>(record.directiveLength)) !=
           nullptr;
}

void AppendBlanks(data::IEskStringAppender* out, int32_t count) {
    static const char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    while (count >= 16) {
        out->AppendASCII(kBlanks, 16);
        count -= 16;
    }
    if (count > 0) out->AppendASCII(kBlanks, static_cast<size_t>(count));
}

// Counts the units of a NUL-terminated text, reading no further than `limit` (-1: no limit).
template <class Unit>
size_t TextLength(const Unit* text, int32_t limit) {
    size_t n = 0;
    while ((limit < 0 || n < static_cast<size_t>(limit)) && text[n] != 0) ++n;
    return n;
}

template <class Unit, class Write>
void AppendPadded(const FormatSpec& record, const Unit* text, Write write) {
    if (text == nullptr) {
        AppendASCIIText(record.out, kNull);
        return;
    }
    size_t n = TextLength(text, record.precision);
    int32_t fill = record.width > 0 && static_cast<size_t>(record.width) > n
                       ? record.width - static_cast<int32_t>(n)
                       : 0;
    if (!record.leftAlign) AppendBlanks(record.out, fill);
    write(text, n);
    if (record.leftAlign) AppendBlanks(record.out, fill);
}

void Emit(FormatSpec& record, va_list& args) {
    data::IEskStringAppender* out = record.out;
    switch (record.conversion) {
        case '&': {
            const void* object = va_arg(args, const void*);
            if (object == nullptr) {
                AppendASCIIText(out, kNull);
            } else {
                AppendTypeName(TypeOfObject(object), out);
            }
            return;
        }
        case '@': {
            const IEskType* object = va_arg(args, const IEskType*);
            if (object == nullptr) {
                AppendASCIIText(out, kNull);
            } else {
                object->Describe(out);
            }
            return;
        }
        case 'C': {
            uint16_t unit = static_cast<uint16_t>(va_arg(args, unsigned int));
            out->AppendChars(&unit, 1);
            return;
        }
        case 'c': {
            uint16_t unit = static_cast<uint8_t>(va_arg(args, unsigned int));
            out->AppendChars(&unit, 1);
            return;
        }
        case 'S':
            AppendPadded(record, va_arg(args, const uint16_t*),
                         [out](const uint16_t* text, size_t n) { out->AppendChars(text, n); });
            return;
        case 's':
            AppendPadded(record, va_arg(args, const char*),
                         [out](const char* text, size_t n) { out->AppendASCII(text, n); });
            return;
        case 'n':
            // Consumed like any pointer, but never written through.
            if (va_arg(args, void*) == nullptr) AppendASCIIText(out, kNull);
            return;
        case 'p': {
            void* pointer = va_arg(args, void*);
            if (pointer == nullptr) {
                AppendASCIIText(out, kNull);
            } else {
                AppendNumeric(&record, pointer);
            }
            return;
        }
        default:
            break;
    }
    if (record.argClass == kFloating) {
        AppendNumeric(&record, va_arg(args, double));
        return;
    }
    // The low 32 bits, widened with zeros: also under 'l' and 'll', which only choose how wide
    // the runtime reads its argument.
    uint32_t low = va_arg(args, unsigned int);
    if (HasLongModifier(record)) {
        AppendNumeric(&record, static_cast<unsigned long long>(low));
    } else {
        AppendNumeric(&record, low);
    }
}

}  // namespace

void AppendFormat(data::IEskStringAppender* appender, const char* format, ...) {
    va_list args;
    va_start(args, format);
    struct End {
        va_list& args;
        ~End() { va_end(args); }
    } end{args};
    AppendFormatV(appender, format, args);
}

void AppendFormatV(data::IEskStringAppender* appender, const char* format, va_list args) {
    if (format == nullptr || appender == nullptr) base::RaiseNullPtr();
    va_list rest;
    va_copy(rest, args);
    struct End {
        va_list& args;
        ~End() { va_end(args); }
    } end{rest};
    FormatSpec record;
    record.out = appender;
    const char* run = format;
    const char* p = format;
    for (;;) {
        char c = *p;
        if (c == 0) {
            appender->AppendASCII(run, static_cast<size_t>(p - run));
            return;
        }
        if (c == '\n') {
            appender->AppendASCII(run, static_cast<size_t>(p - run));
            appender->AppendASCII("\r\n", 2);
            run = ++p;
            continue;
        }
        if (c != '%') {
            ++p;
            continue;
        }
        appender->AppendASCII(run, static_cast<size_t>(p - run));
        if (p[1] == 0) {
            // A lone '%' at the very end is written as it stands.
            appender->AppendASCII(p, 1);
            return;
        }
        if (p[1] == '%') {
            const uint16_t percent = '%';
            appender->AppendChars(&percent, 1);
            run = p += 2;
            continue;
        }
        record.cursor = p;
        Parse(record);
        Emit(record, rest);
        run = p = record.cursor;
    }
}

void AppendClassName(const IEskType* object, data::IEskStringAppender* appender) {
    if (object == nullptr) base::RaiseNullPtr();
    AppendTypeName(typeid(*object), appender);
}

data::IEskString* ClassName(const std::type_info& type) {
    impl::UTF16Builder builder(0);
    AppendTypeName(type, &builder);
    return builder.ToAutoreleasedString();
}

Ref<data::UTF16String> FormatStringV(const char* format, va_list args) {
    impl::UTF16BuilderT<255> builder;
    AppendFormatV(&builder, format, args);
    return builder.ToString();
}

Ref<data::UTF16String> FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    struct End {
        va_list& args;
        ~End() { va_end(args); }
    } end{args};
    return FormatStringV(format, args);
}

}  // namespace eskfoundation::util
