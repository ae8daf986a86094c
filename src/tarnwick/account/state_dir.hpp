// Where the device side keeps its state: one directory per user, the invoking user's own even when
// the program runs under sudo, and the checks that make it safe to write in.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/files.hpp"

namespace account {

// The state directory of this invocation (not created): --state, else TARNWICK_STATE_DIR, else
// ".tarnwick" in the home directory of the user who ran sudo, or in the own home.
// Throws domain::Error when no home directory is known.
std::string stateDir();

// The home directory of user `name` from the system user database; absent when the user is unknown
// or has no home directory.
std::optional<std::string> sudoUserHome(const std::string& name);

// Under sudo (effective user 0, SUDO_UID and SUDO_GID naming a non-root user): the invoking user, their
// group and every group they are in, whose rights all work in their state directory is done with.
// Absent otherwise, or when either variable is missing or not a whole number.
std::optional<base::FileOwner> invokerOwner();

// Makes sure `dir` is a state directory the program may write in: created (with missing parents)
// mode 0700 when absent, as the invoker under sudo (a folder they could not make is not made); refused when it is a symbolic link or
// not a directory (code 5), or when it belongs to anyone but the invoking user (the sudo invoker under
// sudo, else the effective user) or other users may write in it (code 3). Throws domain::Error; a
// directory that cannot be made is code 5 "create state dir: <system error>".
void ensureStateDir(const std::string& dir);

// How long a command waits for another one to finish with the state directory.
inline constexpr std::chrono::seconds StateLockPatience{5};

// Serialises read-modify-write of the state directory's files between processes (session renewal,
// profile changes): after ensureStateDir, an exclusive lock on "state.lock" in `dir`, held until the
// returned descriptor is closed. Throws domain::Error code 5 when another command keeps it longer than
// `patience`, or ensureStateDir's errors.
base::UniqueFd lockStateDir(const std::string& dir, std::chrono::milliseconds patience = StateLockPatience);

}  // namespace account
