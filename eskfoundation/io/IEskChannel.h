// A byte channel: the interface through which the Java bridge and the log read and write pipes
// and standard streams.
#pragma once

#include <cstdint>

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::io {

class IEskChannel : public IEskType {
public:
    // Reads at most `count` bytes (the low 32 bits reach the system) and returns how many
    // arrived; 0 means the stream has ended. Failures raise EskSysError or a subclass, an expired
    // timeout EskTimeOut.
    virtual int32_t Read(void* buffer, uint64_t count) = 0;
    // Writes at most `count` bytes and returns how many were taken; a caller that must write
    // everything repeats with the rest. Failures raise as for Read.
    virtual int32_t Write(const void* buffer, uint64_t count) = 0;
    // Pushes buffered output to its destination.
    virtual void Flush() = 0;
    // Closes the underlying handle; later Read and Write calls fail with the system error that
    // the closed handle produces.
    virtual void Close() = 0;
    // The native handle (a Win32 HANDLE): for a pipe the invalid-handle value after Close.
    virtual void* Handle() const = 0;
};

}  // namespace eskfoundation::io
