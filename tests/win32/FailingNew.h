// A global operator new for the stand-in's tests that can be told to fail, so that a test can
// show what a call does when the heap is exhausted. The thread sanitizer's runtime defines
// operator new itself; there the replacement is left out and kFailingNewAvailable is false.
#pragma once

namespace failingnew {

extern const bool kFailingNewAvailable;

// The `nth` allocation through operator new on the calling thread from now on throws
// std::bad_alloc (the nothrow forms return null); 0 switches failing off.
void FailNthNew(int nth);

// Whether an allocation has been refused on the calling thread since the last FailNthNew.
bool NewHasFailed();

}  // namespace failingnew
