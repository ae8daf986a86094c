// `tarnwick-lab dns`: the DNS-over-HTTPS stand-in, answering from a table given on the command line.
#pragma once

#include <string_view>
#include <vector>

namespace lab {

// Runs `dns serve ...` (args[0] is "dns"). Throws UsageError for a wrong command line.
int runDns(const std::vector<std::string_view>& args);

}  // namespace lab
