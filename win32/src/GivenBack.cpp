/*
 * Keeps the bytes in one heap block read through an advancing offset, so taking never shifts what
 * remains.
 */
#include "GivenBack.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace standin {

GivenBack::~GivenBack() { free(bytes_); }

bool GivenBack::Prepend(const char* bytes, size_t count) {
    // Only the unread tail moves over: with 3 of 8 bytes taken, prepending 4 makes a block of 9.
    const size_t left = Held();
    char* joined = static_cast<char*>(malloc(count + left));
    if (joined == nullptr) {
        return false;
    }
    memcpy(joined, bytes, count);
    if (left > 0) {
        memcpy(joined + count, bytes_ + position_, left);
    }
    free(bytes_);
    bytes_ = joined;
    position_ = 0;
    length_ = count + left;
    return true;
}

size_t GivenBack::Take(char* out, size_t count) {
    const size_t take = std::min(count, Held());
    if (take > 0) {
        memcpy(out, bytes_ + position_, take);
        position_ += take;
    }
    // Drained: the block goes at once, and zeroed offsets keep Held() at 0.
    if (position_ == length_ && bytes_ != nullptr) {
        free(bytes_);
        bytes_ = nullptr;
        position_ = length_ = 0;
    }
    return take;
}

}  // namespace standin
