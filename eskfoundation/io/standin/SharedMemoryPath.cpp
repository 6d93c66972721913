// The stand-in's shared-memory path: its switches and its reasons are the stand-in's own.
#include "eskfoundation/io/SharedMemoryPath.h"

#include <StandinSharedMemory.h>
#include <windows.h>

#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/system/Sys.h"

namespace eskfoundation::io {

// Holds no state of its own: the switch goes straight to the system, and unlike SetForName this
// reports no failure.
void SharedMemoryPath::SetForProcess(bool on) noexcept {
    StandinSetSharedMemory(on ? TRUE : FALSE);
}

// `name` must not be null, since its characters are read at once; a normal return means the system
// accepted the switch.
void SharedMemoryPath::SetForName(const data::IEskString* name, bool on) {
    if (!StandinSetSharedMemoryForName(reinterpret_cast<LPCWSTR>(name->Characters()),
                                       on ? TRUE : FALSE)) {
        system::RaiseSysError("StandinSetSharedMemoryForName", GetLastError());
    }
}

const char* SharedMemoryPath::Of(void* pipe) noexcept { return StandinSharedMemoryPath(pipe); }

}  // namespace eskfoundation::io
