// Where the device side keeps its state: one directory per user, the invoking user's own even when
// the program runs under sudo.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace account {

// The state directory of this invocation (not created): --state, else TARNWICK_STATE_DIR, else
// ".tarnwick" in the home directory of the user who ran sudo, or in the own home.
// Throws domain::Error when no home directory is known.
std::string stateDir();

// The home directory of user `name` from the system user database; absent when the user is unknown
// or has no home directory.
std::optional<std::string> sudoUserHome(const std::string& name);

// Under sudo (effective user 0, SUDO_UID and SUDO_GID set to a non-root user), hands each path to the
// invoking user and group, following symbolic links. Failures are ignored: the next path is tried.
void chownToInvoker(const std::vector<std::string>& paths);

}  // namespace account
