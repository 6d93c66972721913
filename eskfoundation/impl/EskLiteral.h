// Literals: immortal strings over static ASCII bytes, one object per distinct text, kept in a
// fixed process-wide table that never allocates.
#pragma once

#include <cstdint>

#include "eskfoundation/data/IEskString.h"

namespace eskfoundation::impl {

// A string over NUL-terminated 7-bit ASCII bytes kept elsewhere; it does not own the bytes.
class EskASCIIWrapper : public data::IEskString {
public:
    EskASCIIWrapper(const char* text, int32_t length) : text_(text), length_(length) {}

    bool Equals(const IEskType* other) const override;
    uint32_t Hash() const override;
    EskASCIIWrapper* Clone() const override;
    // The bytes themselves: already valid UTF-8, valid as long as the bytes are.
    const char* CString() const override;
    int32_t Length() const override { return length_; }
    void GetChars(uint16_t* dst, const data::Range& range) const override;
    uint16_t CharAt(int32_t index) const override;
    // A new UTF-16 copy on each call, owned by the current autorelease pool.
    const uint16_t* Characters() const override;
    const uint16_t* DirectCharacters() const override { return nullptr; }
    size_t Encode(const data::Range& range, util::IEskEncoding* encoding, uint8_t replacement,
                  uint8_t* dst, size_t dstLength, size_t* bytesOut) const override;
    const char* CString(util::IEskEncoding* encoding) const override;

    const char* Text() const { return text_; }

private:
    const char* text_;
    int32_t length_;
};

// A wrapper that lives in the literal cache and is immortal.
class EskLiteral : public EskASCIIWrapper {
public:
    using EskASCIIWrapper::EskASCIIWrapper;
};

// The literal for `text`, which must point to `length` ASCII bytes followed by a 0 byte and
// stay unchanged for the life of the process. The first request places a new literal in the
// cache, later requests for the same text return that object. Borrowed: never retained or
// released. Allocates nothing; more than 384 distinct texts end the process with a fatal
// report.
EskLiteral* MakeLiteral(const char* text, int32_t length);

// Places the nine platform literals below, in their order; run once while the library loads.
void PlaceStaticLiterals();

extern EskLiteral* OSWin32;
extern EskLiteral* OSMacOSX;
extern EskLiteral* OSLinux;
extern EskLiteral* WindowingWin32;
extern EskLiteral* WindowingCarbon;
extern EskLiteral* WindowingGTK;
extern EskLiteral* ArchX86;
extern EskLiteral* ArchX86_64;
extern EskLiteral* ArchPPC;

}  // namespace eskfoundation::impl
