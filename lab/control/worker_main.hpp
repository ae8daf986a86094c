// The `worker` subcommand: pieces of a worker host that the control plane starts inside the host's
// network namespace. `worker http` is the small web server on the worker's overlay address.
#pragma once

#include <string_view>
#include <vector>

namespace lab {

// args[0] is "worker". Returns the exit status; throws UsageError for a wrong command line and
// std::exception for a failure.
int runWorker(const std::vector<std::string_view>& args);

}  // namespace lab
