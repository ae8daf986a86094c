// What the manual page says beyond the command tree: what the program is for, the environment
// variables it reads and its exit statuses.
#pragma once

#include <string>

#include "platform/cli/man_page.hpp"

namespace shell {

// `date` is the page's footer date.
cli::ManPageInfo manual(const std::string& date);

}  // namespace shell
