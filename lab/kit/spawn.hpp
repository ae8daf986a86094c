// Starting child processes from the lab's servers: the agent's user commands as `/bin/sh -c COMMAND`
// with the command as one argument, so nothing else the agent knows (names, paths, secret values)
// ever becomes part of a shell line; and the control plane's worker-host programs from an argument
// vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// Starts argv[0] (a full path) with the arguments argv in the same way as spawnShell, in the current
// directory and with this process's environment.
ChildProcess spawnProgram(const std::vector<std::string>& argv, const std::string& logPath);

// The child's exit status (128 + the signal number when a signal ended it) once it has ended, which
// also reaps it and closes its pidfd; nullopt while it runs.
std::optional<int> tryReap(ChildProcess& child);

// Waits up to `timeout` for the child to end; its status as tryReap gives it, nullopt when it still runs.
std::optional<int> waitReap(ChildProcess& child, std::chrono::milliseconds timeout);

// Sends the signal to the child's whole process group, so the shell's own children get it too.
void signalGroup(const ChildProcess& child, int signal);

struct ProgramResult {
  int status = -1;     // exit status, 128 + the signal number when a signal ended it
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (a full path) to its end with standard input from /dev/null and collects what it
// printed; a program still running after `timeout` is killed. Throws std::system_error when it
// cannot be started.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace lab
