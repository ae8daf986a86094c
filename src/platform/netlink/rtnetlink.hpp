// The links, addresses, routes and routing rules of the network namespace a thread runs in, through
// rtnetlink: what a tunnel needs to create its interface, give it an address, bring it up and route
// through it, and what capturing a machine's traffic needs to steer it into a table of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace netlink {

class Socket;

struct Link {
  int index = 0;
  std::string name;
  std::string kind;    // IFLA_INFO_KIND ("dummy", "wireguard", "tun"); empty for links without one
  unsigned flags = 0;  // IFF_UP and the rest of ifi_flags
  uint32_t mtu = 0;
};

struct Route {
  std::optional<base::IpPrefix> destination;  // none: a default route
  int family = 0;                             // AF_INET or AF_INET6
  uint32_t table = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint8_t type = 0;
  int outputIndex = 0;
  uint32_t priority = 0;  // the metric; 0 when the route has none
};

// A routing policy rule (`ip rule`). What it matches: packets of `family`, those whose firewall mark
// under `fwmarkMask` equals `fwmark` (no mask: the mark is not looked at), inverted by `invert`; what it
// does: looks up `table`, ignoring an answer whose prefix is no longer than `suppressPrefixLength` when
// set; or, with `action` FR_ACT_UNREACHABLE, fails the lookup.
struct Rule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;
  uint8_t action = 1;  // FR_ACT_TO_TBL
  bool invert = false;
  uint32_t fwmark = 0;
  uint32_t fwmarkMask = 0;
  std::optional<uint32_t> suppressPrefixLength;

  bool operator==(const Rule&) const = default;
};

// Every failure is a std::system_error whose code is the errno (the kernel's own, from its error reply,
// such as EOPNOTSUPP, ENODEV, EEXIST or EPERM) and whose text is the system's text for it: the caller
// says what it was doing. Failures of the socket itself say which step failed ("send netlink request:
// ..."). One object is meant for one thread; it stays in the namespace it was opened in.
class RtNetlink {
 public:
  // Opens a NETLINK_ROUTE socket in the calling thread's network namespace.
  RtNetlink();
  ~RtNetlink();
  RtNetlink(const RtNetlink&) = delete;
  RtNetlink& operator=(const RtNetlink&) = delete;

  // Nothing when no link has this name (also for a name no link can have: empty or too long).
  std::optional<Link> linkByName(const std::string& name);
  // Creates a link of `kind` (RTNL link kinds: "dummy", "wireguard"); the MTU is left to the kernel when
  // 0. EEXIST when the name is taken, EOPNOTSUPP when the kernel has no such kind, EPERM without rights.
  void createLink(const std::string& name, const std::string& kind, uint32_t mtu);
  void deleteLink(int index);
  // Brings the link up, with `mtu` when it is not 0.
  void setLinkUp(int index, uint32_t mtu = 0);

  // Every address on the link, all families, with its prefix length.
  std::vector<base::IpPrefix> addresses(int index);
  // Adds the address with its prefix length (the kernel then routes the prefix through the link).
  // EEXIST when the link already has it.
  void addAddress(int index, const base::IpPrefix& address);
  void deleteAddress(int index, const base::IpPrefix& address);

  // The IPv4 and IPv6 routes of every table but the kernel's local one whose output interface is the
  // link. Routes with several next hops are left out.
  std::vector<Route> routes(int index);
  // Deletes the route `route` describes (as routes() returned it).
  void deleteRoute(const Route& route);
  // Creates or overwrites the route to `destination` through the link: main table, scope link, protocol
  // boot, no gateway. The destination's host bits are cleared, as a route's destination is a network.
  void replaceRoute(int index, const base::IpPrefix& destination);

  // Every IPv4 and IPv6 route of `table`, whatever its output interface or type (unicast, throw,
  // unreachable); routes with several next hops are left out.
  std::vector<Route> tableRoutes(uint32_t table);
  // Adds `route` (destination, family, table, type, scope, protocol, output interface when not 0,
  // metric when not 0). EEXIST when the table has that route already.
  void addRoute(const Route& route);

  // The policy rules of both families, in the kernel's order.
  std::vector<Rule> rules();
  // EEXIST when an equal rule is there already.
  void addRule(const Rule& rule);
  // Deletes the first rule equal to `rule`; ENOENT when there is none.
  void deleteRule(const Rule& rule);

 private:
  std::unique_ptr<Socket> socket_;
};

}  // namespace netlink
