#include "eskfoundation/io/WinPipeOperation.h"

#include "eskfoundation/io/WinNamedPipe.h"

namespace eskfoundation::io {

void WinPipeOperation::Completed(DWORD error, DWORD count) noexcept {
    const WinNamedPipe* pipe = pipe_;
    pipe_ = nullptr;
    // The system is done with the record and the buffer: a Close waiting for this operation
    // may now close the handle.
    pipe->Leave();
    Finished(error, count);
}

}  // namespace eskfoundation::io
