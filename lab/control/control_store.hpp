// The control plane's storage: the SQLite database in its data folder (accounts, workspaces, invites,
// login codes, sessions and the refresh tokens they replaced a moment ago, workers, devices, node
// challenges and tokens) and the small value rules shared by its procedures and admin subcommands:
// identifiers, secrets, invite codes, overlay addresses. Tokens and login codes are kept only as
// SHA-256 hashes; the tokens a renewal issued are kept for a short while sealed under a key that only
// the refresh token they replaced opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/sqlite.hpp"

namespace lab {

inline constexpr std::int64_t MsPerSecond = 1000;

// Milliseconds since the Unix epoch.
std::int64_t nowMs();

class ControlStore {
 public:
  // Creates dataDir (mode 0700) and its mailbox folder when absent, opens "control.db" there and
  // creates the tables that are missing.
  explicit ControlStore(const std::string& dataDir);

  SqliteDb& db() { return db_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string mailboxDir() const { return dataDir_ + "/mailbox"; }

 private:
  std::string dataDir_;
  SqliteDb db_;
};

// prefix followed by 12 random lower-case letters and digits, e.g. "wk-3kq9z0a7mb2x".
std::string randomId(std::string_view prefix);
// prefix followed by 32 random bytes in unpadded URL-safe base64: an opaque bearer secret.
std::string randomToken(std::string_view prefix);
std::string randomBytes(std::size_t count);
// Hex SHA-256, the form in which secrets are stored and looked up.
std::string sha256Hex(std::string_view data);

// Invite codes look like "K7Q2M-9XDPA": ten upper-case letters and digits with a hyphen in the middle.
std::string newInviteCode();
// The stored form of an invite as typed: trimmed, upper case, the hyphen optional; nullopt when it
// cannot be an invite code.
std::optional<std::string> normalInviteCode(std::string_view typed);
// Stores and returns count new invite codes.
std::vector<std::string> createInvites(SqliteDb& db, int count);

// An IPv4 /24 such as "10.77.0.0/24" (host bits zero).
class Subnet24 {
 public:
  static std::optional<Subnet24> parse(std::string_view text);
  const std::string& text() const { return text_; }
  // The address of host number n (1..254) as text.
  std::string address(int host) const;
  // The host number of an address inside the subnet, or nullopt.
  std::optional<int> hostOf(std::string_view address) const;

 private:
  std::uint32_t base_ = 0;
  std::string text_;
};

// Worker states as the schema numbers them, and the lower-case words the admin subcommand takes.
std::optional<int> workerStateFromWord(std::string_view word);

// Moves every worker (or only the worker with this ID, when one is given) that is still
// provisioning past its ready time to ready.
void promoteReadyWorkers(SqliteDb& db, const std::string& workerId = "");
// Sets a worker's state for good (no automatic change afterwards) and bumps its workspace's
// configuration version; false when there is no such worker.
bool setWorkerState(SqliteDb& db, const std::string& workerId, int state);
// Marks a change of the workspace's network membership or peer data.
void bumpConfigVersion(SqliteDb& db, const std::string& workspaceId);

}  // namespace lab
