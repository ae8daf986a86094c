// What a WireGuard device is told (configurations, with replace semantics) and what it reports (its
// state), the same for a kernel device and a userspace one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace netlink {

using WgKey = std::array<uint8_t, 32>;

// A resolved peer address.
struct WgEndpoint {
  base::IpAddress address;
  uint16_t port = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string toString() const;
  bool operator==(const WgEndpoint&) const = default;
};

struct WgPeerState {
  WgKey publicKey{};
  int64_t lastHandshakeSeconds = 0;  // 0: no handshake yet
  int64_t lastHandshakeNanoseconds = 0;
  std::optional<std::string> endpoint;  // in WgEndpoint::toString's form
  std::vector<base::IpPrefix> allowedIps;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint32_t persistentKeepalive = 0;  // seconds; 0: off
};

struct WgDeviceState {
  std::string name;
  WgKey privateKey{};
  bool hasPrivateKey = false;
  uint16_t listenPort = 0;
  std::vector<WgPeerState> peers;
};

struct WgPeerConfig {
  WgKey publicKey{};
  bool replaceAllowedIps = true;          // the peer's allowed IPs become exactly `allowedIps`
  std::vector<base::IpPrefix> allowedIps;  // sent as written, host bits and all
  std::optional<WgEndpoint> endpoint;
  std::optional<uint32_t> persistentKeepalive;  // seconds, at most 65535; 0 turns it off
};

struct WgDeviceConfig {
  WgKey privateKey{};
  std::optional<uint16_t> listenPort;  // none: the device keeps its port
  std::optional<uint32_t> fwmark;      // of the device's own UDP packets; 0 clears it, none keeps it
  bool replacePeers = true;            // the device's peers become exactly `peers`
  std::vector<WgPeerConfig> peers;
};

// Throws std::system_error EINVAL for a value no device takes: a keepalive over 65535 seconds, an
// endpoint or allowed IP without an address, a prefix length longer than its address.
void checkConfig(const WgDeviceConfig& config);

}  // namespace netlink
