// The heap that a Windows process holds, for tests that check that a path gives back what the
// system allocated on it for the caller (LocalAlloc'd results among them).
#pragma once

#include <cstdint>

namespace esktest {

// The bytes of every busy block of every heap of the process, the C runtime's among them.
int64_t BusyHeapBytes();

}  // namespace esktest
