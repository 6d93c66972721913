// Fuzzes the UTF-8 encoding. Any bytes: decoding reads nothing beyond the input, writes nothing
// beyond the room, measures what it then writes, gives the same units in pieces as in one pass,
// and leaves unconsumed only a sequence cut short by the end. Valid text: encoding gives the
// RFC 3629 bytes and decoding gives the text back. Any UTF-16 units (lone surrogates too):
// decoding what encoding wrote gives the units back, and a short destination never splits a
// pair.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "eskfoundation/util/UTF8.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Fail;
using eskfoundation::util::UTF8;

// Reads the input front to back; zeros once it is used up.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return used_ < size_ ? data_[used_++] : 0; }
    size_t Left() const { return size_ - used_; }
    const uint8_t* Rest() const { return data_ + used_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

std::vector<uint16_t> DecodeAll(const uint8_t* bytes, size_t count, size_t* consumed) {
    UTF8* utf8 = UTF8::Instance();
    const size_t units = utf8->DecodedLength(bytes, count);
    // Exactly the room measured, so that a write past it is caught.
    std::vector<uint16_t> out(units);
    size_t written = 0;
    *consumed = utf8->Decode(bytes, count, out.data(), units, &written);
    Check(written == units, "Decode wrote other than DecodedLength measured");
    return out;
}

std::vector<uint8_t> EncodeAll(const std::vector<uint16_t>& units) {
    UTF8* utf8 = UTF8::Instance();
    const size_t bytes = utf8->EncodedLength(units.data(), units.size(), 0);
    Check(bytes <= utf8->MaxBytes(units.size()), "EncodedLength above MaxBytes");
    std::vector<uint8_t> out(bytes);
    size_t written = 0;
    const size_t consumed = utf8->Encode(units.data(), units.size(), 0, out.data(), bytes, &written);
    Check(consumed == units.size() && written == bytes, "Encode stopped with room to spare");
    return out;
}

// Bytes a sequence takes by its lead byte, as the decoder's table announces them.
size_t SequenceLength(uint8_t lead) {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
}

void AnyBytes(Reader& input) {
    const size_t room = input.Byte() % 9;
    // The rest of the input as it lies in the fuzzer's buffer: a read past it is caught.
    const uint8_t* bytes = input.Rest();
    const size_t count = input.Left();
    UTF8* utf8 = UTF8::Instance();

    size_t measuredUnits = 0;
    const size_t measuredConsumed = utf8->Decode(bytes, count, nullptr, SIZE_MAX, &measuredUnits);
    size_t consumed = 0;
    const std::vector<uint16_t> whole = DecodeAll(bytes, count, &consumed);
    Check(consumed == measuredConsumed && whole.size() == measuredUnits,
          "measuring and writing decodes differ");
    Check(consumed <= count, "consumed more than given");
    if (consumed < count) {
        Check(count - consumed < SequenceLength(bytes[consumed]),
              "decoding stopped before a complete sequence");
    }

    // In pieces of `room` units, each decode going on where the last one stopped.
    if (room > 0) {
        std::vector<uint16_t> pieces;
        size_t at = 0;
        for (;;) {
            std::vector<uint16_t> out(room);
            size_t written = 0;
            const size_t took = utf8->Decode(bytes + at, count - at, out.data(), room, &written);
            Check(written <= room, "wrote beyond the room");
            pieces.insert(pieces.end(), out.begin(), out.begin() + static_cast<long>(written));
            at += took;
            if (took == 0) break;
        }
        Check(pieces.size() <= whole.size() &&
                  std::equal(pieces.begin(), pieces.end(), whole.begin()),
              "pieces differ from one pass");
        if (at < consumed) {
            // Only a pair can stall a room of one unit.
            Check(room == 1, "a decode in pieces stalled");
            size_t written = 0;
            uint16_t pair[2];
            Check(utf8->Decode(bytes + at, count - at, pair, 2, &written) > 0 && written == 2,
                  "a stall not caused by a pair");
        } else {
            Check(at == consumed && pieces.size() == whole.size(), "pieces ended elsewhere");
        }
    }

    // Whatever the bytes decoded to encodes and decodes back to the same units.
    const std::vector<uint8_t> encoded = EncodeAll(whole);
    size_t again = 0;
    Check(DecodeAll(encoded.data(), encoded.size(), &again) == whole && again == encoded.size(),
          "decoded units do not survive a round trip");
}

// RFC 3629 encoding of one scalar value.
void AppendScalar(uint32_t c, std::vector<uint8_t>& bytes, std::vector<uint16_t>& units) {
    if (c < 0x80) {
        bytes.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
        bytes.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        bytes.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
        bytes.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
    if (c < 0x10000) {
        units.push_back(static_cast<uint16_t>(c));
    } else {
        units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
}

// Encodes `units` into pieces of `room` bytes; every piece ends on a character boundary, so the
// pieces join to the whole encoding. Returns false when a character does not fit the room.
bool EncodeInPieces(const std::vector<uint16_t>& units, size_t room, std::vector<uint8_t>& out) {
    UTF8* utf8 = UTF8::Instance();
    size_t at = 0;
    while (at < units.size()) {
        std::vector<uint8_t> piece(room);
        size_t written = 0;
        const size_t took =
            utf8->Encode(units.data() + at, units.size() - at, 0, piece.data(), room, &written);
        Check(written <= room, "wrote beyond the room");
        // A unit that starts a pair is never the last one taken while its partner follows.
        if (took > 0 && at + took < units.size()) {
            const uint16_t last = units[at + took - 1];
            const uint16_t next = units[at + took];
            Check(!(last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF),
                  "a short destination split a pair");
        }
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(written));
        if (took == 0) return false;
        at += took;
    }
    return true;
}

void ValidText(Reader& input) {
    const size_t room = 1 + input.Byte() % 8;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> units;
    while (input.Left() >= 3) {
        uint32_t c = (static_cast<uint32_t>(input.Byte()) << 16) |
                     (static_cast<uint32_t>(input.Byte()) << 8) | input.Byte();
        // Mostly short characters, as text has them, but every plane too.
        if ((c >> 16) < 0x80) c &= 0x7FF;
        c %= 0x110000;
        if (c >= 0xD800 && c <= 0xDFFF) c -= 0x800;
        AppendScalar(c, bytes, units);
    }
    Check(EncodeAll(units) == bytes, "encoding differs from RFC 3629");
    size_t consumed = 0;
    Check(DecodeAll(bytes.data(), bytes.size(), &consumed) == units && consumed == bytes.size(),
          "valid UTF-8 does not decode to its text");
    std::vector<uint8_t> pieces;
    if (EncodeInPieces(units, room, pieces)) {
        Check(pieces == bytes, "encoding in pieces differs");
    } else {
        Check(room < 4 && pieces.size() < bytes.size() &&
                  std::equal(pieces.begin(), pieces.end(), bytes.begin()),
              "encoding in pieces stalled without cause");
    }
}

void AnyUnits(Reader& input) {
    const size_t room = 1 + input.Byte() % 8;
    std::vector<uint16_t> units;
    while (input.Left() >= 2) {
        uint16_t unit = static_cast<uint16_t>((input.Byte() << 8) | input.Byte());
        // Surrogates often, so that pairs, lone halves and reversed pairs all come up.
        if ((unit & 0xF000) == 0x1000) unit = static_cast<uint16_t>(0xD800 | (unit & 0x7FF));
        units.push_back(unit);
    }
    const std::vector<uint8_t> bytes = EncodeAll(units);
    size_t consumed = 0;
    Check(DecodeAll(bytes.data(), bytes.size(), &consumed) == units && consumed == bytes.size(),
          "UTF-16 units do not survive a round trip");
    std::vector<uint8_t> pieces;
    if (EncodeInPieces(units, room, pieces)) Check(pieces == bytes, "encoding in pieces differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader input(data, size);
    switch (input.Byte() % 3) {
        case 0:
            AnyBytes(input);
            break;
        case 1:
            ValidText(input);
            break;
        default:
            AnyUnits(input);
            break;
    }
    return 0;
}
