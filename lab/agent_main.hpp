// The `agent` subcommand: runs the agent stand-in on a Unix socket until SIGTERM or SIGINT.
#pragma once

#include <string>

namespace lab {

struct AgentOptions {
  std::string socketPath;
  std::string fixturePath;  // empty: the built-in default worker
};

// Prints "agent listening on PATH" once the socket accepts connections; returns the exit status.
// Throws when the fixture or the socket cannot be set up.
int runAgent(const AgentOptions& options);

}  // namespace lab
