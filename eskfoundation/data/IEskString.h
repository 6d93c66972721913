// The immutable, reference-counted string of UTF-16 code units that carries all text of the
// library, with the behaviour every string shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eskfoundation/data/Range.h"
#include "eskfoundation/util/IEskCloning.h"

namespace eskfoundation::util {
class IEskEncoding;
}

namespace eskfoundation::data {

class IEskStringAppender;

class IEskString : public util::IEskCloning {
public:
    // Equal when `other` is a string with the same code units (exact, no folding); a non-string
    // is unequal without raising.
    bool Equals(const IEskType* other) const override;
    // The string hash over at most 16 units: equal strings hash alike whatever their class.
    uint32_t Hash() const override;
    // Appends the whole text.
    void Describe(IEskStringAppender* appender) const override;

    IEskString* Clone() const override = 0;

    // The text as NUL-terminated UTF-8, owned by the current autorelease pool.
    virtual const char* CString() const;
    virtual int32_t Length() const = 0;
    // Copies the units of `range` to `dst`; a bad range raises EskOutOfRange, a null `dst` with
    // a non-zero range length EskNullPtr.
    virtual void GetChars(uint16_t* dst, const Range& range) const;
    // The unit at `index`; out of range (negative included) raises EskOutOfRange.
    virtual uint16_t CharAt(int32_t index) const = 0;
    // A NUL-terminated UTF-16 array holding the text.
    virtual const uint16_t* Characters() const = 0;
    // The stored UTF-16 units, or null when the class keeps its text otherwise.
    virtual const uint16_t* DirectCharacters() const = 0;
    // Converts `range` into bytes and returns the units consumed; `bytesOut` receives the bytes
    // written, or needed when `dst` is null. Raises for a bad range, a bad dst/dstLength pair
    // and a null encoding, in that order.
    virtual size_t Encode(const Range& range, util::IEskEncoding* encoding, uint8_t replacement,
                          uint8_t* dst, size_t dstLength, size_t* bytesOut) const;
    // Encodes the whole text into `buffer` (at most bufferSize - 1 bytes, then a 0 byte); true
    // when every unit was converted. A bufferSize of 0 writes nothing and returns false.
    virtual bool GetCString(char* buffer, size_t bufferSize, util::IEskEncoding* encoding) const;
    // The text in `encoding`, NUL-terminated and owned by the current autorelease pool; raises
    // EskException "IEskString::CString failed" when a unit cannot be represented.
    virtual const char* CString(util::IEskEncoding* encoding) const;
};

// Copies all units of `string` into `dst`.
void GetAllChars(const IEskString* string, uint16_t* dst);

}  // namespace eskfoundation::data
