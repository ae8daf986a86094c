// The `control` subcommand: `serve` runs the control-plane stand-in; `invite`, `mailbox`,
// `worker-state` and `add-worker` are its admin tools, working on the same data folder while the
// server runs.
#pragma once

#include <string_view>
#include <vector>

namespace lab {

// args[0] is "control". Returns the exit status; throws UsageError for a wrong command line and
// std::exception for a failure.
int runControl(const std::vector<std::string_view>& args);

}  // namespace lab
