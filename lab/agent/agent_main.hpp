// The `agent` subcommand: runs the agent stand-in on a Unix socket until SIGTERM or SIGINT.
#pragma once

#include <string>

namespace lab {

struct AgentOptions {
  std::string socketPath;
  std::string fixturePath;   // empty: the built-in default worker
  std::string workspaceDir;  // empty: "workspace" beside the socket
  std::string dataDir;       // empty: "agent-data" beside the socket
};

// Prints "agent listening on PATH" once the socket accepts connections; returns the exit status.
// Throws when the fixture, the data folder or the socket cannot be set up. On a signal it stops
// every service and job it started before it returns.
int runAgent(const AgentOptions& options);

}  // namespace lab
