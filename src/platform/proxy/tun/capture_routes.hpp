// The policy routing that steers a machine's traffic into the capture's TUN interface: a routing table
// of the capture's own whose default route is the interface, and rules that send every packet without
// the capture's firewall mark to that table. The engine marks its own sockets (direct dials, its DNS
// server, the dial to the worker) and the WireGuard device marks its transport, so that they take the
// ordinary routes and nothing loops. Excluded prefixes are thrown back to the ordinary routes; with
// `strict`, a table whose interface has gone answers "unreachable" instead of letting packets leave
// another way.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "platform/netlink/rtnetlink.hpp"

namespace proxy {

// The engine's capture: the mark its own sockets and the WireGuard transport carry, its table and the
// priority of its rule.
inline constexpr uint32_t CaptureMark = 0x7477;
inline constexpr uint32_t CaptureTable = 29815;
inline constexpr uint32_t CaptureRulePriority = 9100;

struct CaptureRouting {
  int interfaceIndex = 0;
  uint32_t table = 0;
  uint32_t fwmark = 0;
  uint32_t priority = 0;                  // of the steering rule; the capture uses only this one
  std::vector<base::IpPrefix> excluded;  // left to the ordinary routes
  bool strict = false;
  bool ipv6 = true;  // false: IPv4 only, where the kernel has no IPv6 to capture
};

class CaptureRoutes {
 public:
  // Adds the table's routes and the rules for IPv4 and IPv6 (IPv4 alone without `ipv6`), after removing what an earlier capture
  // with the same table left behind (a daemon that was killed). On failure removes what it
  // added and throws std::system_error.
  CaptureRoutes(netlink::RtNetlink& rt, const CaptureRouting& routing);
  // Removes the rules and the table's routes; what is gone already is not an error.
  ~CaptureRoutes();
  CaptureRoutes(const CaptureRoutes&) = delete;
  CaptureRoutes& operator=(const CaptureRoutes&) = delete;

  // Removes every rule that looks up `table`, and every route of `table`.
  static void removeLeftovers(netlink::RtNetlink& rt, uint32_t table);

 private:
  netlink::RtNetlink& rt_;
  CaptureRouting routing_;
};

}  // namespace proxy
