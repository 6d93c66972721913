/*
 * Gives each distinct ASCII text one string object that lives as long as the process. A request
 * hashes the text and probes the shared table under its lock, then returns the object found there
 * or constructs one in a static slot, which keeps the caller's text pointer rather than a copy.
 * Reading such a string as UTF-16 widens each byte to one unit, while ASCII-compatible encodings
 * get the bytes as they are. The platform pointers are filled through the same table and are null
 * until PlaceStaticLiterals has run.
 */
#include "eskfoundation/impl/EskLiteral.h"

#include <cstring>
#include <new>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskAllocator.h"
#include "eskfoundation/base/Malloc.h"
#include "eskfoundation/data/StringHash.h"
#include "eskfoundation/impl/EskLiteralCache.h"
#include "eskfoundation/util/IEskEncoding.h"
#include "eskfoundation/util/ReportFatal.h"

namespace eskfoundation::impl {

namespace {

// Takes the same units as UTF16String::Hash, so that a literal and a UTF-16 string with equal text
// hash alike; the literal table also derives its starting slot from it.
uint32_t HashOfText(const char* text, int32_t length) {
    uint32_t count = static_cast<uint32_t>(length);
    uint16_t units[16];
    uint32_t taken = count <= 16 ? count : 16;
    for (uint32_t i = 0; i < taken; ++i) {
        // For 20 bytes, i = 0 to 7 reads offsets 0 to 7 and i = 8 to 15 reads offsets 12 to 19; up
        // to 16 bytes are read straight through.
        uint32_t at = count <= 16 || i < 8 ? i : count - 16 + i;
        units[i] = static_cast<unsigned char>(text[at]);
    }
    return data::HashTakenUnits(units, taken, count);
}

// Constant-initialised, so usable from every dynamic initialisation whatever its order; it has
// nothing to destroy.
constinit EskLiteralCache theCache;

}  // namespace

EskLiteral* OSWin32;
EskLiteral* OSMacOSX;
EskLiteral* OSLinux;
EskLiteral* WindowingWin32;
EskLiteral* WindowingCarbon;
EskLiteral* WindowingGTK;
EskLiteral* ArchX86;
EskLiteral* ArchX86_64;
EskLiteral* ArchPPC;

bool EskASCIIWrapper::Equals(const IEskType* other) const {
    if (other == this) return true;
    const EskASCIIWrapper* wrapper = dynamic_cast<const EskASCIIWrapper*>(other);
    if (wrapper != nullptr) {
        // The length test comes first so that memcmp stays within both texts.
        return wrapper->length_ == length_ &&
               std::memcmp(wrapper->text_, text_, static_cast<size_t>(length_)) == 0;
    }
    return IEskString::Equals(other);
}

uint32_t EskASCIIWrapper::Hash() const { return HashOfText(text_, length_); }

EskASCIIWrapper* EskASCIIWrapper::Clone() const {
    return Retain(const_cast<EskASCIIWrapper*>(this));
}

const char* EskASCIIWrapper::CString() const { return text_; }

void EskASCIIWrapper::GetChars(uint16_t* dst, const data::Range& range) const {
    uint64_t length = static_cast<uint64_t>(length_);
    if (!data::IsValidRange(range, length)) base::RaiseBadRange(range, length);
    // An empty range returns before `dst` is tested, so a null `dst` is allowed for it.
    if (range.length == 0) return;
    if (dst == nullptr) base::RaiseBadLength(static_cast<int64_t>(range.length), dst);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text_) + range.start;
    for (uint64_t i = 0; i < range.length; ++i) {
        dst[i] = bytes[i];
    }
}

uint16_t EskASCIIWrapper::CharAt(int32_t index) const {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(length_)) {
        base::RaiseBadIndex(index, static_cast<uint64_t>(length_));
    }
    return static_cast<unsigned char>(text_[index]);
}

const uint16_t* EskASCIIWrapper::Characters() const {
    const uint16_t* direct = DirectCharacters();
    if (direct != nullptr) return direct;
    uint64_t length = static_cast<uint64_t>(length_);
    uint16_t* units = static_cast<uint16_t*>(
        base::AllocateTemporary((length + 1) * sizeof(uint16_t), base::Malloc::Instance()));
    GetChars(units, data::Range{0, length});
    units[length] = 0;
    return units;
}

size_t EskASCIIWrapper::Encode(const data::Range& range, util::IEskEncoding* encoding,
                               uint8_t replacement, uint8_t* dst, size_t dstLength,
                               size_t* bytesOut) const {
    uint64_t length = static_cast<uint64_t>(length_);
    // These tests run before the route is chosen, so the direct copy and the base class conversion
    // reject bad arguments in the same order.
    if (!data::IsValidRange(range, length)) base::RaiseBadRange(range, length);
    if (static_cast<int64_t>(dstLength) < 0 || (dstLength != 0 && dst == nullptr)) {
        base::RaiseBadLength(static_cast<int64_t>(dstLength), dst);
    }
    if (encoding == nullptr) base::RaiseNullPtr();
    if (!encoding->IsASCIICompatible()) {
        return IEskString::Encode(range, encoding, replacement, dst, dstLength, bytesOut);
    }
    // A null `dst` only asks for the size, which equals the unit count because each ASCII unit
    // becomes one byte.
    if (dst == nullptr) {
        *bytesOut = range.length;
        return range.length;
    }
    // A short buffer gives a partial result: 10 units into 4 bytes copies 4 and returns 4, and the
    // caller can go on at range.start + 4.
    size_t n = dstLength < range.length ? dstLength : range.length;
    std::memcpy(dst, text_ + range.start, n);
    *bytesOut = n;
    return n;
}

const char* EskASCIIWrapper::CString(util::IEskEncoding* encoding) const {
    if (encoding == nullptr) base::RaiseNullPtr();
    if (encoding->IsASCIICompatible()) return text_;
    return IEskString::CString(encoding);
}

EskLiteralCache& EskLiteralCache::Instance() { return theCache; }

EskLiteral* EskLiteralCache::Add(const char* text, int32_t length) {
    uint32_t slot = HashOfText(text, length) % kSlots;
    {
        thread::SpinLock::Scope locked(lock_);
        // Literals are never removed, so the first empty slot proves that the text is absent. At
        // most 384 of the 512 slots are filled, so the probe always meets one; after slot 511 it
        // continues at 0.
        while (placed_[slot] != nullptr) {
            EskLiteral* literal = placed_[slot];
            if (literal->Length() == length &&
                std::memcmp(literal->Text(), text, static_cast<size_t>(length)) == 0) {
                return literal;
            }
            slot = (slot + 1) % kSlots;
        }
        if (count_ < kMaxLiterals) {
            EskLiteral* literal = new (slots_[slot].storage, StaticTag{}) EskLiteral(text, length);
            // Search and placement happen under one hold of the lock, so two threads asking for
            // the same new text cannot create two objects.
            placed_[slot] = literal;
            ++count_;
            return literal;
        }
    }
    // Reported after the lock is given back: writing the report may itself need a literal, and
    // a thread spinning on its own lock would never end the process.
    util::ReportFatal("eskfoundation::impl::EskLiteralCache::Add", "Literal Cache overrun!");
}

int32_t EskLiteralCache::Count() const {
    thread::SpinLock::Scope locked(lock_);
    return count_;
}

EskLiteral* MakeLiteral(const char* text, int32_t length) {
    return EskLiteralCache::Instance().Add(text, length);
}

void PlaceStaticLiterals() {
    OSWin32 = MakeLiteral("win32", 5);
    OSMacOSX = MakeLiteral("macosx", 6);
    OSLinux = MakeLiteral("linux", 5);
    // This text was already placed for OSWin32, so both names point to the same object.
    WindowingWin32 = MakeLiteral("win32", 5);
    WindowingCarbon = MakeLiteral("carbon", 6);
    WindowingGTK = MakeLiteral("gtk", 3);
    ArchX86 = MakeLiteral("x86", 3);
    ArchX86_64 = MakeLiteral("x86_64", 6);
    ArchPPC = MakeLiteral("ppc", 3);
}

}  // namespace eskfoundation::impl
