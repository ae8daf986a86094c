// Runs a desktop settings program for a user: no shell, an argument vector, a clean environment, the
// user's identity when this process is root, and a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proxy {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The user who asked for this process: the one sudo names (SUDO_UID, else SUDO_USER) when running as
// root through sudo, else the real user. Nothing when that user has no account entry.
std::optional<DesktopUser> invokingUser();

// The absolute path of `name` in the system's program folders, or nothing.
std::optional<std::string> findProgram(const std::string& name);

struct ProgramResult {
  int status = -1;  // exit status; -1 when it did not run to its end (killed at the time limit, or a signal)
  std::string out;  // standard output
  std::string err;  // standard error, up to 4 KiB
};

// Runs `argv` (argv[0] an absolute path) with exactly `env` ("NAME=value" entries) as its environment.
// When this process is root and `user` is someone else, the child takes the user's groups, gid and uid
// before it starts the program. Killed at `timeout`. Throws base::Error when it cannot be started.
ProgramResult runAsUser(const DesktopUser& user, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout);

}  // namespace proxy
