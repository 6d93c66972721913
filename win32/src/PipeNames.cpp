// Pipe names and their keys.
#include "PipeNames.h"

#include <string.h>

namespace standin {

namespace {

// Holds six characters, \pipe\, but sizeof also counts the terminating zero, which is why
// PipeNameKey subtracts one when it steps over the folder.
constexpr char kPipeFolder[] = "\\pipe\\";
constexpr size_t kMaxNameLength = 256;

// Upper-case folding as pipe names compare: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t FoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign 0xD7
    // and make two different names share a key.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so no fixed offset reaches it.
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    // Final sigma folds to the same capital as the ordinary one: 0x3C3 - 0x20 is 0x3A3 as well.
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// SHA-256, for keys that cannot collide whatever characters a name holds.
class Sha256 {
public:
    // Between calls used_ stays within 0 to 63, because a block is compressed as soon as its 64th
    // byte arrives. Input may therefore come in pieces of any size.
    void Update(const unsigned char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                Compress();
                used_ = 0;
            }
        }
        bits_ += static_cast<uint64_t>(length) * 8;
    }

    // Pads and closes the hash. The state is not reset afterwards, so an object serves for one
    // digest.
    void Finish(unsigned char (&digest)[32]) {
        // Taken before padding, since the Update calls below go on adding to bits_ while the
        // digest must encode the message's length alone.
        const uint64_t bits = bits_;
        const unsigned char pad = 0x80;
        // When fewer than eight bytes remain after this marker, the zeros spill into another
        // block: with 60 bytes buffered, the marker makes 61, three zeros complete that block, and
        // 56 more lead up to the length.
        Update(&pad, 1);
        const unsigned char zero = 0;
        while (used_ != 56) Update(&zero, 1);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        // These eight bytes fill the block from 56 to 64, so Update itself runs the last Compress.
        Update(length, 8);
        for (int i = 0; i < 8; ++i) {
            for (int b = 0; b < 4; ++b) {
                digest[4 * i + b] = static_cast<unsigned char>(state_[i] >> (24 - 8 * b));
            }
        }
    }

private:
    // n must lie between 1 and 31, as a shift by 32 is undefined.
    static uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void Compress() {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Words are read big-endian. The casts come before the shifts because a byte promotes
            // to a signed int, where shifting by 24 could reach the sign bit.
            w[i] = (static_cast<uint32_t>(block_[4 * i]) << 24) |
                   (static_cast<uint32_t>(block_[4 * i + 1]) << 16) |
                   (static_cast<uint32_t>(block_[4 * i + 2]) << 8) | block_[4 * i + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
            const uint32_t choice = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + choice + k[i] + w[i];
            const uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
            const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Added to the old state rather than replacing it, which chains each block to those
        // before; the sums wrap modulo 2^32 by design.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
    }

    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t bits_ = 0;
};

// True when name[at...] starts with `text`, compared as names compare.
bool MatchesFolded(LPCWSTR name, size_t at, size_t length, const char* text) {
    // The caller must keep `at` no greater than `length`, or the unsigned subtraction below wraps
    // and the loop reads past the name.
    const size_t textLength = strlen(text);
    if (length - at < textLength) {
        return false;
    }
    for (size_t i = 0; i < textLength; ++i) {
        if (FoldCase(name[at + i]) != FoldCase(static_cast<char16_t>(text[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

PipeNameKind PipeNameKey(LPCWSTR name, char (&key)[kNameKeyLength + 1]) {
    if (name == nullptr) {
        return PipeNameKind::kInvalid;
    }
    size_t length = 0;
    // Counting stops at 257, one past the limit, which is enough to reject a longer name without
    // walking all of it.
    while (name[length] != 0 && length <= kMaxNameLength) {
        ++length;
    }
    if (length > kMaxNameLength || !MatchesFolded(name, 0, length, "\\\\")) {
        return PipeNameKind::kInvalid;
    }
    size_t hostEnd = 2;
    while (hostEnd < length && name[hostEnd] != u'\\') {
        ++hostEnd;
    }
    // For \\.\pipe\x, hostEnd is 3 and nameStart is 9, the index of the x.
    const size_t nameStart = hostEnd + sizeof kPipeFolder - 1;
    // Refuses an empty host, a missing folder and an empty pipe name. Without a backslash after
    // the host, hostEnd equals length and the folder match fails for want of characters.
    if (hostEnd == 2 || !MatchesFolded(name, hostEnd, length, kPipeFolder) || nameStart >= length) {
        return PipeNameKind::kInvalid;
    }
    // Tested after the form, so a malformed name on another host is kInvalid, not kRemote.
    if (hostEnd != 3 || name[2] != u'.') {
        return PipeNameKind::kRemote;
    }
    Sha256 hash;
    // Hashing starts after the prefix, so \\.\PIPE\Foo and \\.\pipe\foo give one key.
    // CreateNamedPipeW and CreateFileW both depend on this to meet at the same instance.
    for (size_t i = nameStart; i < length; ++i) {
        const char16_t folded = FoldCase(name[i]);
        // Splitting by hand fixes the order as low byte first on any machine: a folds to A and is
        // hashed as 41 00.
        const unsigned char bytes[2] = {static_cast<unsigned char>(folded & 0xFF),
                                        static_cast<unsigned char>(folded >> 8)};
        hash.Update(bytes, 2);
    }
    unsigned char digest[32];
    hash.Finish(digest);
    // Uses the first 24 of the 32 digest bytes, two digits each, high half first: 0xA5 becomes
    // "a5".
    for (size_t i = 0; i < kNameKeyLength / 2; ++i) {
        key[2 * i] = "0123456789abcdef"[digest[i] >> 4];
        key[2 * i + 1] = "0123456789abcdef"[digest[i] & 0xF];
    }
    key[kNameKeyLength] = '\0';
    return PipeNameKind::kLocal;
}

}  // namespace standin
