#include <pwd.h>
#include <unistd.h>

#include "CurrentAccount.h"

namespace pipetest {

std::u16string CurrentAccountName() {
    const passwd* entry = getpwuid(geteuid());
    const std::string name = entry != nullptr ? entry->pw_name : std::to_string(geteuid());
    return std::u16string(name.begin(), name.end());
}

}  // namespace pipetest
