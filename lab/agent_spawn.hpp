// Starting the user's commands as child processes of the agent: `/bin/sh -c COMMAND` with the
// command as one argument, so nothing else the agent knows (names, paths, secret values) ever
// becomes part of a shell line.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lab {

struct ChildProcess {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended
};

// Starts the command in `cwd` with standard input from /dev/null and standard output and error
// appended to `logPath` (created with mode 0600), in a session and process group of its own, with
// default signal handling, no descriptors of the agent, and exactly `env` ("NAME=value") as its
// environment. Throws std::system_error naming what failed.
ChildProcess spawnShell(const std::string& command, const std::string& cwd, const std::string& logPath,
                        const std::vector<std::string>& env);

// The child's exit status (128 + the signal number when a signal ended it) once it has ended, which
// also reaps it and closes its pidfd; nullopt while it runs.
std::optional<int> tryReap(ChildProcess& child);

// Sends the signal to the child's whole process group, so the shell's own children get it too.
void signalGroup(const ChildProcess& child, int signal);

}  // namespace lab
