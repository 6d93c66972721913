// The Microsoft C runtime: localtime_s writes into the caller's record and returns an error
// number.
#include "eskfoundation/util/LocalTime.h"

#include <time.h>

namespace eskfoundation::util {

bool BreakDownLocalTime(std::time_t moment, std::tm* fields) {
    if (localtime_s(fields, &moment) != 0) {
        *fields = std::tm{};
        return false;
    }
    return true;
}

}  // namespace eskfoundation::util
