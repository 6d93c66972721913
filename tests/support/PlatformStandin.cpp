// On the Win32 stand-in there is no Wine underneath.
#include "tests/support/Platform.h"

namespace esktest {

bool RunningUnderWine() { return false; }

bool RunningOnStandin() { return true; }

}  // namespace esktest
