// `tarnwick-lab release`: the download server stand-in, publishing a signed release of a built program.
#pragma once

#include <string_view>
#include <vector>

namespace lab {

// Runs `release serve ...` (args[0] is "release"). Throws UsageError for a wrong command line.
int runRelease(const std::vector<std::string_view>& args);

}  // namespace lab
