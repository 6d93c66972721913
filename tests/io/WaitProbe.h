// Tells a test that other threads are inside a wait of the platform, so that it acts on them
// (writes, closes) only once they are blocked, instead of sleeping and hoping. The stand-in
// counts the threads blocked in its polls and socket calls; on Windows the pipe classes' wait
// observer counts the calls inside their wait for a pending transfer or connect.
#pragma once

namespace pipetest {

// True once at least `count` threads are blocked in a wait; false after a generous bound, so
// that a broken build fails instead of hanging.
bool WaitUntilBlocked(long count);

// As WaitUntilBlocked, with the completion engine started and its service threads not counted
// (the stand-in counts them while they wait on the port; Windows' probe never sees them).
bool WaitUntilBlockedBesideEngine(long count);

}  // namespace pipetest
