// What a cancelled read had taken of a message and gave back: the next reads take it before
// anything of the stream. The socket's reader and the ring's reader hold one each.
#pragma once

#include <cstddef>

namespace standin {

class GivenBack {
public:
    GivenBack() = default;
    ~GivenBack();
    GivenBack(const GivenBack&) = delete;
    GivenBack& operator=(const GivenBack&) = delete;

    // Puts `count` bytes in front of those still held: a read that was given up took its bytes
    // from what was given back before, then from the stream, so what it took goes back in front
    // of what it left. False without memory, and nothing changes then.
    bool Prepend(const char* bytes, size_t count);
    // The bytes held.
    size_t Held() const { return length_ - position_; }
    // Moves up to `count` of the bytes held, the first first, to `out`; returns how many.
    size_t Take(char* out, size_t count);

private:
    char* bytes_ = nullptr;
    size_t position_ = 0;
    size_t length_ = 0;
};

}  // namespace standin
