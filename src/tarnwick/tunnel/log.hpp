// The daemon's line logger: each line on standard output, prefixed with the local date and time
// ("2026/12/15 17:30:00 "), written whole with one call so lines from several threads never mix.
#pragma once

#include <string_view>

namespace tunnel {

void logLine(std::string_view text);

}  // namespace tunnel
