// Windows has no cheap, documented way to see that another thread is blocked in a wait, so the
// cases that need to know skip there.
#include "WaitProbe.h"

namespace pipetest {

bool CanObserveWaits() { return false; }

bool WaitUntilBlocked(long) { return false; }

}  // namespace pipetest
