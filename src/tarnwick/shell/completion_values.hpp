// What shell completion offers for the commands' arguments and flag values: the fixed choices, the
// built-in scenario packs, and the names the worker agent knows.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/command.hpp"

namespace shell {

// A fixed list of candidates, each "value" or "value\tdescription".
cli::ValueCompleter choices(std::vector<std::string> values);

// `values` for the first argument, nothing after it.
cli::ArgCompleter firstArgument(cli::ValueCompleter values);

// `routing pack <id> <on|off>`: the built-in packs with their titles, then on or off.
cli::ArgCompleter packArguments();

// The names of the agent's services, cron jobs and secrets. The agent gets half a second to answer,
// so that a missing or stuck agent costs the user a pause and nothing more; any failure offers nothing.
cli::ValueCompleter serviceNames();
cli::ValueCompleter cronNames();
cli::ValueCompleter secretNames();

}  // namespace shell
