// Tells a test that other threads are inside a wait of the platform, so that it acts on them
// (writes, closes) only once they are blocked, instead of sleeping and hoping. The stand-in can
// tell; on Windows the probe cannot, and the cases that need it skip there.
#pragma once

namespace pipetest {

// True where WaitUntilBlocked works.
bool CanObserveWaits();

// True once at least `count` threads are blocked in a wait; false after a generous bound, so
// that a broken build fails instead of hanging.
bool WaitUntilBlocked(long count);

}  // namespace pipetest

// For the cases that order threads by the probe: they skip where it cannot tell.
#define REQUIRE_WAIT_PROBE()                                                  \
    do {                                                                      \
        if (!::pipetest::CanObserveWaits()) {                                 \
            GTEST_SKIP() << "no way here to see that a thread is in its wait"; \
        }                                                                     \
    } while (false)
