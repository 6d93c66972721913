// A byte channel over one of the process's standard handles, looked up again at every call so
// that it follows whatever the handle is at that moment.
#pragma once

#include <cstdint>

#include "eskfoundation/io/IEskChannel.h"

namespace eskfoundation::io {

class StdStream : public IEskChannel {
public:
    // `id` is the value passed to GetStdHandle: -10 input, -11 output, -12 error.
    explicit StdStream(int32_t id) noexcept : id_(id) {}

    // With no such standard handle, 0; otherwise a synchronous ReadFile (failure: the system
    // error for "ReadFile").
    int32_t Read(void* buffer, uint64_t count) override;
    // With no such standard handle, 0 and nothing written; otherwise moves a file to its end
    // first, so that output lands after what other writers appended, then a synchronous
    // WriteFile (failure: the system error for "WriteFile").
    int32_t Write(const void* buffer, uint64_t count) override;
    // Nothing is buffered.
    void Flush() override;
    // Closes the current standard handle, if any; the process's slot keeps the closed value.
    void Close() override;
    // The current standard handle, null when there is none.
    void* Handle() const override;

    int32_t Id() const { return id_; }

private:
    int32_t id_;
};

// The standard-error channel (STD_ERROR_HANDLE): immortal, made on first use, never destroyed.
StdStream* StandardError();

}  // namespace eskfoundation::io
