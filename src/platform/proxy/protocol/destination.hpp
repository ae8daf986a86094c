// Where a proxied connection wants to go: a host name as the client sent it, or an address, and a port.
// Names are kept unresolved so that rules match them and the SOCKS outbound passes them on as they are.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/ip_address.hpp"

namespace proxy {

struct Destination {
  std::string host;     // lower case, no trailing dot; empty when the client sent an address
  base::IpAddress ip;   // valid when the client sent an address (with a name too, when the name was sniffed)
  uint16_t port = 0;

  bool isName() const { return !host.empty(); }
  // "host:port", "192.0.2.1:port" or "[2001:db8::1]:port".
  std::string toString() const {
    const std::string where = isName() ? host : ip.is6() ? "[" + ip.toString() + "]" : ip.toString();
    return where + ":" + std::to_string(port);
  }
  bool operator==(const Destination&) const = default;
};

// The transport a connection or a datagram uses.
enum class Network : uint8_t { Tcp, Udp };

}  // namespace proxy
