// The device's Ed25519 key as the user's SSH key: an unencrypted OpenSSH private-key file
// "id_ed25519" in the state directory.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/account/identity.hpp"

namespace account {

inline constexpr std::string_view SshKeyFileName = "id_ed25519";

// Replaces "id_ed25519" in `dir` (made ready by ensureStateDir) atomically with the key, mode 0600,
// handed to the sudo invoker, and returns the path: OpenSSH's private-key format, unencrypted, empty
// comment. Every export draws a
// new random check value, so the bytes differ while the key stays the same.
// Throws base::Error "marshal ssh key: ..." or "write ssh key: ...".
std::string exportSSHKey(const Identity& id, const std::string& dir);

}  // namespace account
