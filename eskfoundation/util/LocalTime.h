// The breakdown of a moment into local calendar time, reentrant on every platform; the C
// runtimes spell the reentrant form differently, so each platform has its own source.
#pragma once

#include <ctime>

namespace eskfoundation::util {

// Fills `fields` with `moment` in local time and returns true; on failure returns false and
// leaves `fields` all zero. Safe on any number of threads at once.
bool BreakDownLocalTime(std::time_t moment, std::tm* fields);

}  // namespace eskfoundation::util
