// A block that a system call allocated with LocalAlloc for its caller to free (the text of a SID,
// a security descriptor), owned by a scope: it is freed on every way out, a throw among them.
#pragma once

#include <windows.h>

namespace eskfoundation::io {

template <class T>
class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (block_ != nullptr) {
            LocalFree(block_);
        }
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    // Where the system call stores the block: given to one call, while nothing is held yet.
    T** Out() { return &block_; }

    T* Get() const { return block_; }

private:
    T* block_ = nullptr;
};

}  // namespace eskfoundation::io
