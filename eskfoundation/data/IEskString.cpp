/*
 * Implements comparison, hashing, copying and encoding of strings on top of Length, CharAt and
 * DirectCharacters. A string that exposes its UTF-16 is read in place; for others GetChars
 * collects the units one by one, and comparison and Encode call it for 64 units at a time, on the
 * stack. Both C string forms run through Encode and add the terminator themselves: GetCString
 * fills the caller's buffer, CString a temporary block of the current autorelease pool.
 */
#include "eskfoundation/data/IEskString.h"

#include <cstring>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/IEskStringAppender.h"
#include "eskfoundation/data/StringHash.h"
#include "eskfoundation/util/IEskEncoding.h"
#include "eskfoundation/util/UTF8.h"

namespace eskfoundation::data {

namespace {

constexpr uint64_t kWindow = 64;

// Reads a string unit by unit, straight from its UTF-16 when it keeps some, otherwise through
// a 64-unit window refilled with GetChars, so that comparing allocates nothing.
class WindowReader {
public:
    explicit WindowReader(const IEskString* string)
        : string_(string),
          direct_(string->DirectCharacters()),
          length_(static_cast<uint64_t>(string->Length())) {}

    // Needs i < length_. The window starts out empty (first_ and end_ both 0), so the first call
    // fills it. Reading 150 units in order refills at 0, 64 and 128, the last time with 22 units.
    uint16_t At(uint64_t i) {
        if (direct_ != nullptr) return direct_[i];
        if (i < first_ || i >= end_) {
            first_ = i;
            end_ = i + kWindow < length_ ? i + kWindow : length_;
            string_->GetChars(window_, Range{first_, end_ - first_});
        }
        return window_[i - first_];
    }

private:
    const IEskString* string_;
    const uint16_t* direct_;
    uint64_t length_;
    uint64_t first_ = 0;
    uint64_t end_ = 0;
    uint16_t window_[kWindow];
};

// Converts units that sit in memory: Encode for a destination, EncodedLength (all units count
// as consumed) for a measurement.
size_t EncodeUnits(util::IEskEncoding* encoding, const uint16_t* units, size_t count,
                   uint8_t replacement, uint8_t* dst, size_t dstLength, size_t* bytes) {
    // A null destination means measuring. Reporting all units as consumed keeps the chunk loop in
    // Encode going to the end of the range.
    if (dst == nullptr) {
        *bytes = encoding->EncodedLength(units, count, replacement);
        return count;
    }
    return encoding->Encode(units, count, replacement, dst, dstLength, bytes);
}

}  // namespace

bool IEskString::Equals(const IEskType* other) const {
    if (other == this) return true;
    const IEskString* string = dynamic_cast<const IEskString*>(other);
    if (string == nullptr) return false;
    int32_t length = Length();
    // Equal lengths keep both readers inside their strings in the loop below, and unequal strings
    // often end here without reading a unit.
    if (string->Length() != length) return false;
    WindowReader mine(this);
    WindowReader theirs(string);
    for (uint64_t i = 0; i < static_cast<uint64_t>(length); ++i) {
        if (mine.At(i) != theirs.At(i)) return false;
    }
    return true;
}

uint32_t IEskString::Hash() const {
    uint32_t length = static_cast<uint32_t>(Length());
    uint16_t units[16];
    if (length <= 16) {
        GetChars(units, Range{0, length});
        return HashTakenUnits(units, length, length);
    }
    // Longer strings hash their first and last 8 units plus the length: for 20 units, 0 to 7 and
    // 12 to 19. Strings of one length that differ only in between therefore collide, and Equals
    // has to decide.
    GetChars(units, Range{0, 8});
    GetChars(units + 8, Range{length - 8u, 8});
    return HashTakenUnits(units, 16, length);
}

void IEskString::Describe(IEskStringAppender* appender) const { AppendString(appender, this); }

const char* IEskString::CString() const { return CString(util::UTF8::Instance()); }

void IEskString::GetChars(uint16_t* dst, const Range& range) const {
    uint64_t length = static_cast<uint64_t>(Length());
    if (!IsValidRange(range, length)) base::RaiseBadRange(range, length);
    // Comes before the null check, so an empty range is accepted with a null destination, but only
    // after the range itself has proved valid.
    if (range.length == 0) return;
    if (dst == nullptr) base::RaiseBadLength(static_cast<int64_t>(range.length), dst);
    const uint16_t* direct = DirectCharacters();
    if (direct != nullptr) {
        std::memcpy(dst, direct + range.start, range.length * sizeof(uint16_t));
        return;
    }
    for (uint64_t i = 0; i < range.length; ++i) {
        dst[i] = CharAt(static_cast<int32_t>(range.start + i));
    }
}

size_t IEskString::Encode(const Range& range, util::IEskEncoding* encoding, uint8_t replacement,
                          uint8_t* dst, size_t dstLength, size_t* bytesOut) const {
    uint64_t length = static_cast<uint64_t>(Length());
    if (!IsValidRange(range, length)) base::RaiseBadRange(range, length);
    // The cast rejects sizes of 2^63 and up, such as a negative number turned into size_t. Null
    // with size 0 passes and selects measuring.
    if (static_cast<int64_t>(dstLength) < 0 || (dstLength != 0 && dst == nullptr)) {
        base::RaiseBadLength(static_cast<int64_t>(dstLength), dst);
    }
    if (encoding == nullptr) base::RaiseNullPtr();
    *bytesOut = 0;
    const uint16_t* direct = DirectCharacters();
    if (direct != nullptr) {
        return EncodeUnits(encoding, direct + range.start, range.length, replacement, dst,
                           dstLength, bytesOut);
    }
    size_t consumed = 0;
    uint16_t chunk[kWindow];
    uint64_t next = range.start;
    uint64_t end = range.start + range.length;
    while (next < end) {
        // A range of 150 units goes through as 64, 64 and 22.
        size_t units = static_cast<size_t>(end - next < kWindow ? end - next : kWindow);
        GetChars(chunk, Range{next, units});
        size_t bytes = 0;
        size_t done = EncodeUnits(encoding, chunk, units, replacement, dst, dstLength, &bytes);
        *bytesOut += bytes;
        consumed += done;
        // Each chunk is written right behind the previous one, into the space that is left. When
        // measuring, dst must stay null for the next chunk to be measured too.
        if (dst != nullptr) {
            dst += bytes;
            dstLength -= bytes;
        }
        // The encoder stopped inside this chunk. Going on would leave a gap in the output, and the
        // returned count would no longer mark where encoding ended.
        if (done < units) break;
        next += units;
    }
    return consumed;
}

bool IEskString::GetCString(char* buffer, size_t bufferSize, util::IEskEncoding* encoding) const {
    // Without room even for the terminator nothing is written, and buffer may be null.
    if (bufferSize == 0) return false;
    if (buffer == nullptr || static_cast<int64_t>(bufferSize) < 0) {
        base::RaiseBadLength(static_cast<int64_t>(bufferSize), buffer);
    }
    uint64_t length = static_cast<uint64_t>(Length());
    size_t bytes = 0;
    // One byte is held back for the terminator: a buffer of 8 takes at most 7 bytes of text. Text
    // that does not fit is cut off, still terminated, and reported by false.
    size_t consumed = Encode(Range{0, length}, encoding, 0, reinterpret_cast<uint8_t*>(buffer),
                             bufferSize - 1, &bytes);
    buffer[bytes] = 0;
    return consumed == length;
}

const char* IEskString::CString(util::IEskEncoding* encoding) const {
    // Checked here because MaxBytes is called on the encoding before Encode makes its own check.
    if (encoding == nullptr) base::RaiseNullPtr();
    uint64_t length = static_cast<uint64_t>(Length());
    size_t room = encoding->MaxBytes(length);
    uint8_t* text =
        static_cast<uint8_t*>(base::AllocateTemporary(room + 1, base::Malloc::Instance()));
    size_t bytes = 0;
    size_t consumed = Encode(Range{0, length}, encoding, 0, text, room, &bytes);
    // Unlike GetCString, a partial conversion raises. The block already belongs to the pool, so
    // nothing has to be freed first.
    if (consumed < length) base::RaiseException("IEskString::CString failed");
    text[bytes] = 0;
    return reinterpret_cast<const char*>(text);
}

// The caller provides room for Length() units; no terminator is added.
void GetAllChars(const IEskString* string, uint16_t* dst) {
    if (string == nullptr) base::RaiseNullPtr();
    string->GetChars(dst, Range{0, static_cast<uint64_t>(string->Length())});
}

}  // namespace eskfoundation::data
