// Reading the local WireGuard interface: peer count and newest handshake, per-peer handshake times,
// the received-packet counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "tarnwick/tunnel/applier.hpp"

namespace tunnel {

// A handshake age; NoHandshake means no peer has completed one.
using Age = std::chrono::nanoseconds;
inline constexpr Age NoHandshake{-1};

struct StatResult {
  int peers = 0;
  Age newest = NoHandshake;
};

struct WireGuardStat {
  // Through the configuration client; over the UAPI socket when the client cannot be opened.
  // Throws the client's error (or the socket's) when the interface cannot be read.
  StatResult Stat(const std::string& interfaceName) const;
};

// The UAPI path of Stat, on the socket at `socketPath`. Throws base::Error.
StatResult uapiStatAt(const std::string& socketPath);

// The peers' last handshake times (Unix time), keyed by base64 public key; peers that never
// handshook are absent. Throws base::Error "no tunnel device" when `applier` is not a WireGuardApplier,
// else the client's error.
std::map<std::string, std::chrono::system_clock::time_point> peerHandshakes(const Applier& applier);

// The interface's received-packet counter; nothing when it cannot be read or parsed.
std::optional<std::uint64_t> rxPackets(const std::string& interfaceName);

}  // namespace tunnel
