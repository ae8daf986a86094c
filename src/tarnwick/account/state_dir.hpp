// Where the device side keeps its state: one directory per user, the invoking user's own even when
// the program runs under sudo.
#pragma once

#include <optional>
#include <string>

namespace account {

// The state directory of this invocation (not created): --state, else TARNWICK_STATE_DIR, else
// ".tarnwick" in the home directory of the user who ran sudo, or in the own home.
// Throws domain::Error when no home directory is known.
std::string stateDir();

// The home directory of user `name` from the system user database; absent when the user is unknown
// or has no home directory.
std::optional<std::string> sudoUserHome(const std::string& name);

}  // namespace account
