// The process heaps walked block by block, under each heap's lock.
#include <windows.h>

#include <vector>

#include "HeapBytes.h"

namespace esktest {

// Sums block sizes as the heap manager records them, without its per-block overhead; a heap that
// cannot be locked adds nothing.
int64_t BusyHeapBytes() {
    std::vector<HANDLE> heaps(64);
    DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    // The call returns the number of heaps even when the array is too short: 70 heaps against 64
    // slots means growing to 70 and asking again.
    if (count > heaps.size()) {
        heaps.resize(count);
        count = GetProcessHeaps(count, heaps.data());
    }
    int64_t busy = 0;
    // A heap created between the two calls can push count past the array again, hence the second
    // bound.
    for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) {
            continue;
        }
        // A null lpData makes HeapWalk start at the heap's first block.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                busy += static_cast<int64_t>(entry.cbData);
            }
        }
        HeapUnlock(heaps[i]);
    }
    return busy;
}

}  // namespace esktest
