// Windows' pipes have no shared-memory path yet: the switches are accepted and every pipe's
// bytes go through the system's pipe.
#include "eskfoundation/io/SharedMemoryPath.h"

namespace eskfoundation::io {

void SharedMemoryPath::SetForProcess(bool) noexcept {}

void SharedMemoryPath::SetForName(const data::IEskString*, bool) {}

const char* SharedMemoryPath::Of(void* pipe) noexcept {
    return pipe != nullptr ? "pipe: this system has no shared-memory path" : nullptr;
}

}  // namespace eskfoundation::io
