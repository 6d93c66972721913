// POSIX: localtime_r writes into the caller's record.
#include "eskfoundation/util/LocalTime.h"

#include <time.h>

namespace eskfoundation::util {

bool BreakDownLocalTime(std::time_t moment, std::tm* fields) {
    if (localtime_r(&moment, fields) == nullptr) {
        *fields = std::tm{};
        return false;
    }
    return true;
}

}  // namespace eskfoundation::util
