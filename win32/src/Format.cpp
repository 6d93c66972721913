// The C runtime's bounded formatter: each directive is handed to the C library's snprintf with
// its own argument, except %p, whose Microsoft rendering (16 upper-case digits) is produced
// here.
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <cstdint>

namespace {

// Formats printf-style text into a buffer of fixed size, one directive at a time. vsnprintf_s
// copies the literal runs of the format and hands each '%' to FormatDirective, which parses it,
// rebuilds it with a standard length modifier and prints it with the arguments it takes from the
// list. The list is passed by reference, so each directive goes on where the last one stopped. The
// text goes through one Output, which stops storing at its limit but goes on counting, so that
// vsnprintf_s can tell at the end from the total whether anything was cut.
enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// Collects the output; writes at most `limit` characters and counts all of them.
class Output {
public:
    Output(char* buffer, size_t limit) : buffer_(buffer), limit_(limit) {}

    // Stores what fits and counts the full length. With limit_ 7 and total_ 5, a text of 4
    // characters has 2 copied and total_ becomes 9; from then on nothing more is stored, so no
    // later text can land behind a gap. No terminator is written here.
    void Append(const char* text, size_t length) {
        if (total_ < limit_) {
            const size_t room = limit_ - total_;
            memcpy(buffer_ + total_, text, length < room ? length : room);
        }
        total_ += length;
    }

    // snprintf of one directive with one value, straight into the buffer where it fits.
    template <typename... Values>
    void Print(const char* directive, Values... values) {
        // At or past the limit snprintf gets a null target and a size of 0, with which it only
        // measures.
        char* target = total_ < limit_ ? buffer_ + total_ : nullptr;
        // The extra 1 is for the terminator that snprintf counts in its size: with limit_ 7 and
        // total_ 5 the room is 3, two characters and a null at buffer_[7].
        const size_t room = total_ < limit_ ? limit_ - total_ + 1 : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        const int length = snprintf(target, room, directive, values...);
#pragma GCC diagnostic pop
        if (length > 0) {
            // snprintf returns the length the whole text would have had, so a directive that was
            // cut still counts in full.
            total_ += static_cast<size_t>(length);
        }
    }

    size_t Total() const { return total_; }

private:
    char* buffer_;
    // Characters without the terminator: buffer_ must have limit_ + 1 bytes, as Print may put a
    // null at buffer_[limit_].
    size_t limit_;
    size_t total_ = 0;
};

// Takes the width with its sign already turned into leftAlign. Padding is done with spaces
// whatever the flags, and a precision has no effect.
void PrintPointer(Output& out, bool alternate, bool leftAlign, int width, const void* pointer) {
    // At most 18 are used: the prefix of 2 and 16 digits. No terminator is needed, as Append is
    // given the length.
    char digits[19];
    size_t length = 0;
    if (alternate) {
        digits[length++] = '0';
        digits[length++] = 'X';
    }
    const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
    // From the top four bits down, so leading zeros stay: 0x1F gives 000000000000001F.
    for (int shift = 60; shift >= 0; shift -= 4) {
        digits[length++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }
    // A width of 20 leaves 4 spaces, or 2 with the prefix; a width not above the length adds none.
    const size_t fill =
        width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (!leftAlign) {
        for (size_t i = 0; i < fill; ++i) out.Append(" ", 1);
    }
    out.Append(digits, length);
    if (leftAlign) {
        for (size_t i = 0; i < fill; ++i) out.Append(" ", 1);
    }
}

// The value is read from the list as Signed and converted to Unsigned for u, o, x and X, so that
// the type passed to snprintf agrees with the letter. The '*' values go before it, in the order in
// which they stand in the directive.
template <typename Signed, typename Unsigned>
void PrintInteger(Output& out, const char* directive, char conversion, int stars, const int* star,
                  Signed value) {
    const bool isSigned = conversion == 'd' || conversion == 'i';
    if (stars == 0) {
        isSigned ? out.Print(directive, value) : out.Print(directive, static_cast<Unsigned>(value));
    } else if (stars == 1) {
        isSigned ? out.Print(directive, star[0], value)
                 : out.Print(directive, star[0], static_cast<Unsigned>(value));
    } else {
        isSigned ? out.Print(directive, star[0], star[1], value)
                 : out.Print(directive, star[0], star[1], static_cast<Unsigned>(value));
    }
}

// With one star, star[0] may be the width or the precision: "%*f" and "%.*f" pass it alike, and
// the directive text tells snprintf which it is.
template <typename Value>
void PrintValue(Output& out, const char* directive, int stars, const int* star, Value value) {
    if (stars == 0) {
        out.Print(directive, value);
    } else if (stars == 1) {
        out.Print(directive, star[0], value);
    } else {
        out.Print(directive, star[0], star[1], value);
    }
}

// Formats one directive that starts at `format` (on the '%'); returns the position after it,
// or null for a directive that is not understood.
const char* FormatDirective(Output& out, const char* format, va_list& arguments) {
    // Room for the directive as the C library sees it: flags, width, precision, length, letter.
    char directive[64];
    // The bounds below keep the copy inside the array however long the input is: flags stop at 40
    // characters, width digits at 48, and precision digits at 56 after the point. Two length
    // letters, the conversion and the terminator then bring it to 60 at most. Characters beyond a
    // bound are skipped in the format but not copied.
    size_t used = 0;
    const char* p = format + 1;
    directive[used++] = '%';
    bool alternate = false;
    bool leftAlign = false;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
        alternate |= *p == '#';
        leftAlign |= *p == '-';
        if (used < 40) directive[used++] = *p;
        ++p;
    }
    int star[2] = {0, 0};
    int stars = 0;
    int width = 0;
    if (*p == '*') {
        width = va_arg(arguments, int);
        // Kept with its sign, since the C library itself reads a negative '*' width as left
        // alignment; the adjusted width and leftAlign serve only PrintPointer.
        star[stars++] = width;
        if (width < 0) {
            leftAlign = true;
            // INT32_MIN has no positive counterpart in an int, so negating it would overflow.
            width = width == INT32_MIN ? 0 : -width;
        }
        directive[used++] = *p++;
    } else {
        while (*p >= '0' && *p <= '9') {
            // Stops growing once it has reached 100000, so it ends at 999999 at most and cannot
            // overflow. Only %p uses this number; the other conversions take their width from the
            // directive text.
            if (width < 100000) width = width * 10 + (*p - '0');
            if (used < 48) directive[used++] = *p;
            ++p;
        }
    }
    if (*p == '.') {
        directive[used++] = *p++;
        if (*p == '*') {
            // Must be taken after a '*' width and before the value, the order in which the caller
            // passed them.
            star[stars++] = va_arg(arguments, int);
            directive[used++] = *p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                if (used < 56) directive[used++] = *p;
                ++p;
            }
        }
    }
    Length length = Length::kNone;
    switch (*p) {
        case 'h':
            ++p;
            length = Length::kShort;
            if (*p == 'h') {
                ++p;
                length = Length::kChar;
            }
            break;
        case 'l':
            ++p;
            length = Length::kLong;
            if (*p == 'l') {
                ++p;
                length = Length::kLongLong;
            }
            break;
        case 'L':
            ++p;
            length = Length::kLongDouble;
            break;
        case 'j':
            ++p;
            length = Length::kIntMax;
            break;
        case 'z':
            ++p;
            length = Length::kSize;
            break;
        case 't':
            ++p;
            length = Length::kPtrDiff;
            break;
        // The tests on p[1] and p[2] run left to right and stop at the first mismatch, so they do
        // not read past the end of the format.
        case 'I':
            // Microsoft's sized modifiers: I64, I32 and I (pointer-sized).
            if (p[1] == '6' && p[2] == '4') {
                p += 3;
                length = Length::kLongLong;
            } else if (p[1] == '3' && p[2] == '2') {
                // The length stays kNone, so "%I32u" becomes "%u" and takes an int, while "%I64u"
                // becomes "%llu".
                p += 3;
            } else {
                ++p;
                length = Length::kSize;
            }
            break;
        default:
            break;
    }
    const char conversion = *p;
    // The format ended inside the directive. Stepping over the terminator would send the caller's
    // loop past the end of the string.
    if (conversion == '\0') {
        return nullptr;
    }
    ++p;
    // The C library sees a standard length modifier in place of Microsoft's.
    switch (length) {
        case Length::kChar:
            directive[used++] = 'h';
            directive[used++] = 'h';
            break;
        case Length::kShort:
            directive[used++] = 'h';
            break;
        case Length::kLong:
            directive[used++] = 'l';
            break;
        case Length::kLongLong:
            directive[used++] = 'l';
            directive[used++] = 'l';
            break;
        case Length::kIntMax:
            directive[used++] = 'j';
            break;
        case Length::kSize:
            directive[used++] = 'z';
            break;
        case Length::kPtrDiff:
            directive[used++] = 't';
            break;
        case Length::kLongDouble:
            directive[used++] = 'L';
            break;
        case Length::kNone:
            break;
    }
    directive[used++] = conversion;
    directive[used] = '\0';
    switch (conversion) {
        // Flags, width and precision are dropped here: "%5%" gives a single '%'.
        case '%':
            out.Append("%", 1);
            break;
        case 'p':
            PrintPointer(out, alternate, leftAlign, width, va_arg(arguments, void*));
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            switch (length) {
                case Length::kLong:
                    PrintInteger<long, unsigned long>(out, directive, conversion, stars, star,
                                                      va_arg(arguments, long));
                    break;
                case Length::kLongLong:
                    PrintInteger<long long, unsigned long long>(out, directive, conversion, stars,
                                                                star, va_arg(arguments, long long));
                    break;
                case Length::kIntMax:
                    PrintInteger<intmax_t, uintmax_t>(out, directive, conversion, stars, star,
                                                      va_arg(arguments, intmax_t));
                    break;
                case Length::kSize:
                case Length::kPtrDiff:
                    PrintInteger<ptrdiff_t, size_t>(out, directive, conversion, stars, star,
                                                    va_arg(arguments, ptrdiff_t));
                    break;
                // char and short arguments arrive promoted to int. The h or hh in the directive
                // makes the C library narrow them again, so "%hhx" with 0x1FF prints ff.
                default:
                    PrintInteger<int, unsigned int>(out, directive, conversion, stars, star,
                                                    va_arg(arguments, int));
                    break;
            }
            break;
        case 'c':
            if (length == Length::kLong) {
                PrintValue(out, directive, stars, star,
                           static_cast<wint_t>(va_arg(arguments, int)));
            } else {
                PrintValue(out, directive, stars, star, va_arg(arguments, int));
            }
            break;
        case 's':
            if (length == Length::kLong) {
                PrintValue(out, directive, stars, star, va_arg(arguments, const wchar_t*));
            } else {
                PrintValue(out, directive, stars, star, va_arg(arguments, const char*));
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == Length::kLongDouble) {
                PrintValue(out, directive, stars, star, va_arg(arguments, long double));
            } else {
                PrintValue(out, directive, stars, star, va_arg(arguments, double));
            }
            break;
        case 'n':
            // As in the Microsoft runtime, %n writes nothing anywhere: its pointer is skipped.
            va_arg(arguments, void*);
            break;
        // The argument's type is unknown, so the list could not be advanced correctly for later
        // directives; the whole call fails instead.
        default:
            return nullptr;
    }
    return p;
}

}  // namespace

extern "C" {

// Returns the number of characters stored without the terminator, or -1 for bad arguments, a
// directive that is not understood, or output that was cut. Except when the buffer is null or its
// size is 0, or the format is null, the buffer is left terminated.
int vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list arguments) {
    if (buffer == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    const bool truncate = count == _TRUNCATE;
    size_t limit = size - 1;
    if (!truncate && count < limit) {
        // With size 8 a count of 3 gives a limit of 3, while a count of 20 leaves it at 7.
        limit = count;
    }
    Output out(buffer, limit);
    va_list args;
    // FormatDirective needs a reference to a real va_list. Where that is an array type, the
    // parameter has decayed to a pointer and could not be bound; the copy also leaves the caller's
    // list as it was.
    va_copy(args, arguments);
    const char* p = format;
    bool failed = false;
    while (*p != '\0') {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            out.Append(p, strlen(p));
            break;
        }
        out.Append(p, static_cast<size_t>(percent - p));
        p = FormatDirective(out, percent, args);
        if (p == nullptr) {
            failed = true;
            break;
        }
    }
    va_end(args);
    if (failed) {
        // Drops the output of the directives that came before the failing one.
        buffer[0] = '\0';
        return -1;
    }
    if (out.Total() > limit) {
        // A cut made on request (_TRUNCATE or a count) keeps what fits; output too long for a
        // buffer that was meant to hold it all leaves an empty string, as the runtime does.
        if (truncate || count < size) {
            // Append leaves no terminator, so it is set here. For "hello", size 8 and count 3
            // leave "hel" and return -1.
            buffer[limit] = '\0';
        } else {
            // For "hello", size 5 and count 5 end here: the limit is 4, and the count did not ask
            // for a cut below the size.
            buffer[0] = '\0';
        }
        return -1;
    }
    buffer[out.Total()] = '\0';
    return static_cast<int>(out.Total());
}

// Shares the limits, truncation and return values of vsnprintf_s; the result is held so that
// va_end runs before the return.
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = vsnprintf_s(buffer, size, count, format, arguments);
    va_end(arguments);
    return result;
}

}  // extern "C"
