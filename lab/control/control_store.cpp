// The control plane's schema and the value rules shared by its procedures and subcommands.
#include "control/control_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/v1/worker.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

constexpr std::string_view Schema = R"(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_unix INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE REFERENCES accounts(id),
  subnet TEXT NOT NULL,
  config_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invites (
  code TEXT PRIMARY KEY,
  created_unix INTEGER NOT NULL,
  used_by TEXT REFERENCES accounts(id),
  used_unix INTEGER);
CREATE TABLE IF NOT EXISTS login_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_ms INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  access_hash TEXT NOT NULL UNIQUE,
  access_expires_ms INTEGER NOT NULL,
  refresh_hash TEXT NOT NULL UNIQUE,
  refresh_expires_ms INTEGER NOT NULL);
-- Per session, the refresh token that its latest renewal replaced and that renewal's answer, sealed;
-- not a foreign key, since a renewal replaces its session's row.
CREATE TABLE IF NOT EXISTS rotated_refresh (
  session_id TEXT PRIMARY KEY,
  refresh_hash TEXT NOT NULL UNIQUE,
  until_ms INTEGER NOT NULL,
  sealed_session BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS workers (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  state INTEGER NOT NULL,
  ready_at_ms INTEGER,
  overlay_ip TEXT NOT NULL,
  wg_private_key BLOB NOT NULL,
  wg_public_key BLOB NOT NULL,
  endpoint_host TEXT NOT NULL,
  endpoint_port INTEGER NOT NULL,
  vcpu INTEGER NOT NULL,
  mem_mb INTEGER NOT NULL,
  disk_gb INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  client_version TEXT NOT NULL,
  api_public_key BLOB NOT NULL,
  wg_public_key BLOB NOT NULL,
  state INTEGER NOT NULL,
  overlay_ip TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  last_seen_unix INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS challenges (
  node_id TEXT PRIMARY KEY REFERENCES devices(id),
  nonce BLOB NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS node_tokens (
  token_hash TEXT PRIMARY KEY,
  node_id TEXT NOT NULL REFERENCES devices(id),
  expires_ms INTEGER NOT NULL);
)";

constexpr std::string_view IdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view InviteAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t IdLength = 12;
constexpr std::size_t InviteHalf = 5;
constexpr std::size_t TokenBytes = 32;

void ensureSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}

std::string randomText(std::string_view alphabet, std::size_t length) {
  ensureSodium();
  std::string text(length, ' ');
  for (char& c : text) c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return text;
}

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned octet = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
    const auto digits = static_cast<std::size_t>(end - text.data());
    if (ec != std::errc() || octet > 255 || digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    value = (value << 8) | octet;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// SQLite creates a missing database with the umask's mode (and its WAL files with the database's mode);
// the file holds the workers' WireGuard keys, so it is created owner-only first.
const std::string& ownerOnlyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return path;
}

}  // namespace

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ControlStore::ControlStore(const std::string& dataDir)
    : dataDir_((base::makeDirs(dataDir, 0700), base::makeDirs(dataDir + "/mailbox", 0700), dataDir)),
      db_(ownerOnlyFile(dataDir + "/control.db")) {
  SqliteTransaction transaction(db_);
  db_.exec(Schema);
  transaction.commit();
}

std::string randomId(std::string_view prefix) { return std::string(prefix) + randomText(IdAlphabet, IdLength); }

std::string randomBytes(std::size_t count) {
  ensureSodium();
  std::string bytes(count, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::string randomToken(std::string_view prefix) {
  const std::string bytes = randomBytes(TokenBytes);
  return std::string(prefix) + base::base64Encode(bytes, base::Base64::UrlUnpadded);
}

std::string sha256Hex(std::string_view data) {
  ensureSodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::string newInviteCode() {
  return randomText(InviteAlphabet, InviteHalf) + "-" + randomText(InviteAlphabet, InviteHalf);
}

std::optional<std::string> normalInviteCode(std::string_view typed) {
  const auto first = typed.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  std::string code(typed.substr(first, typed.find_last_not_of(" \t\r\n") - first + 1));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.size() == 2 * InviteHalf + 1 && code[InviteHalf] == '-') code.erase(InviteHalf, 1);
  if (code.size() != 2 * InviteHalf || code.find_first_not_of(InviteAlphabet) != std::string::npos) {
    return std::nullopt;
  }
  return code.insert(InviteHalf, 1, '-');
}

std::vector<std::string> createInvites(SqliteDb& db, int count) {
  std::vector<std::string> codes;
  SqliteTransaction transaction(db);
  auto insert = db.prepare("INSERT OR IGNORE INTO invites (code, created_unix) VALUES (?1, ?2)");
  while (static_cast<int>(codes.size()) < count) {
    std::string code = newInviteCode();
    insert.bind(1, code).bind(2, nowMs() / MsPerSecond).run();
    // A collision with an earlier code inserts nothing; draw again.
    if (db.changes() == 1) codes.push_back(std::move(code));
    insert.reset();
  }
  transaction.commit();
  return codes;
}

std::optional<Subnet24> Subnet24::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.substr(slash + 1) != "24") return std::nullopt;
  const auto base = parseIpv4(text.substr(0, slash));
  if (!base || (*base & 0xffu) != 0) return std::nullopt;
  Subnet24 subnet;
  subnet.base_ = *base;
  subnet.text_ = std::string(text);
  return subnet;
}

std::string Subnet24::address(int host) const {
  const std::uint32_t value = base_ | static_cast<std::uint32_t>(host & 0xff);
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xffu) + "." +
         std::to_string((value >> 8) & 0xffu) + "." + std::to_string(value & 0xffu);
}

std::optional<int> Subnet24::hostOf(std::string_view address) const {
  const auto value = parseIpv4(address);
  if (!value || (*value & ~0xffu) != base_) return std::nullopt;
  return static_cast<int>(*value & 0xffu);
}

std::optional<int> workerStateFromWord(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::string name = "WORKER_STATE_";
  for (const char c : word) {
    if (c < 'a' || c > 'z') return std::nullopt;
    name.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  v1::WorkerState state{};
  if (!v1::WorkerState_Parse(name, &state) || state == v1::WORKER_STATE_UNSPECIFIED) return std::nullopt;
  return static_cast<int>(state);
}

void promoteReadyWorkers(SqliteDb& db, const std::string& workerId) {
  db.prepare(
        "UPDATE workers SET state = ?1, ready_at_ms = NULL WHERE state = ?2 AND ready_at_ms <= ?3 AND "
        "(?4 = '' OR id = ?4)")
      .bind(1, std::int64_t{v1::WORKER_STATE_READY})
      .bind(2, std::int64_t{v1::WORKER_STATE_PROVISIONING})
      .bind(3, nowMs())
      .bind(4, workerId)
      .run();
}

bool setWorkerState(SqliteDb& db, const std::string& workerId, int state) {
  SqliteTransaction transaction(db);
  auto find = db.prepare("SELECT workspace_id FROM workers WHERE id = ?1");
  if (!find.bind(1, workerId).step()) return false;
  const std::string workspaceId = find.text(0);
  db.prepare("UPDATE workers SET state = ?1, ready_at_ms = NULL WHERE id = ?2")
      .bind(1, std::int64_t{state})
      .bind(2, workerId)
      .run();
  bumpConfigVersion(db, workspaceId);
  transaction.commit();
  return true;
}

void bumpConfigVersion(SqliteDb& db, const std::string& workspaceId) {
  db.prepare("UPDATE workspaces SET config_version = config_version + 1 WHERE id = ?1").bind(1, workspaceId).run();
}

}  // namespace lab
