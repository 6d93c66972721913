// The name of the account the test runs as, found by the platform's own means and not by the
// library's, for comparison with what a pipe's peer identity reports.
#pragma once

#include <string>

namespace pipetest {

// DOMAIN\name on Windows, the user name on the stand-in.
std::u16string CurrentAccountName();

}  // namespace pipetest
