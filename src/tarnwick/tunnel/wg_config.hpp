// The workspace network configuration checked and compiled into the WireGuard settings of one member:
// the interface section and one peer per other member, with every direct endpoint candidate kept so
// that the daemon can move a silent peer to its next one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "tarnwick/v1/network.pb.h"

namespace tunnel {

namespace pb = tarnwick::v1;

// Stands in for a peer's unset keepalive, in seconds.
inline constexpr std::uint32_t DefaultKeepalive = 25;

struct WGInterface {
  std::string PrivateKey;  // standard base64 of the 32-byte key
  base::IpPrefix Address;  // the own overlay address as a host prefix
  std::uint16_t ListenPort = 0;  // 0: not set
  // The firewall mark of the device's own UDP packets, which the daemon sets while a traffic capture
  // must let them pass; never compiled from the workspace's configuration. 0: none.
  std::uint32_t FwMark = 0;
};

struct WGPeer {
  std::string NodeRef;
  std::string PublicKey;  // standard base64
  std::vector<base::IpPrefix> AllowedIPs;  // the overlay host prefix first, then the peer's own, as written
  std::string Endpoint;  // "host:port" in use, or empty
  std::vector<std::string> Endpoints;  // every direct candidate, best first
  std::uint32_t PersistentKeepalive = DefaultKeepalive;

  // Candidate i modulo their number; empty when there is none.
  std::string EndpointAt(std::uint64_t i) const;
};

struct WGConfig {
  WGInterface Interface;
  std::vector<WGPeer> Peers;  // sorted by NodeRef

  // The INI-like text form, every line ending in a line feed.
  std::string String() const;
};

// Throws base::Error "networkpolicy: ..." with the first inconsistency found. A missing configuration
// is validated as an empty one.
void Validate(const pb::NetworkConfig* cfg);
void validateEndpoint(const std::string& nodeRef, const pb::Endpoint& endpoint);

// The direct WG_UDP endpoints of a peer as "host:port", by ascending priority (stable).
std::vector<std::string> directEndpoints(const pb::NetworkPeer& peer);

// The configuration as seen from member `selfRef` holding `privateKey` (raw 32 bytes).
// Throws base::Error "networkpolicy: ...".
WGConfig CompileWireGuard(const pb::NetworkConfig* cfg, const std::string& selfRef, const std::string& privateKey);

}  // namespace tunnel
