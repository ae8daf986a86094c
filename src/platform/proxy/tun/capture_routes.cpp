// One rule per family, "not fwmark M lookup T", so that a packet the capture itself sends (marked)
// skips the table; the table holds the default route through the interface, a throw route per excluded
// prefix and, when strict, an unreachable default behind the interface's route, which stays when the
// interface goes. Everything is found again by its table, so a later start can clean up after a killed
// one.
#include "platform/proxy/tun/capture_routes.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace proxy {

namespace {

// Behind any route through the interface, which the kernel gives metric 0 or 1024.
constexpr uint32_t StrictMetric = 0x7fffffff;

netlink::Route tableRoute(int family, uint32_t table, uint8_t type, std::optional<base::IpPrefix> destination) {
  netlink::Route route;
  route.destination = destination;
  route.family = family;
  route.table = table;
  route.protocol = RTPROT_BOOT;
  route.scope = type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  route.type = type;
  return route;
}

// Runs `step`; a route or rule that is gone already counts as removed.
template <class Step>
void removing(Step step) {
  try {
    step();
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    if (code != ENOENT && code != ESRCH) throw;
  }
}

}  // namespace

CaptureRoutes::CaptureRoutes(netlink::RtNetlink& rt, const CaptureRouting& routing) : rt_(rt), routing_(routing) {
  removeLeftovers(rt_, routing_.table);
  try {
    for (const int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && !routing_.ipv6) continue;
      netlink::Route through = tableRoute(family, routing_.table, RTN_UNICAST, std::nullopt);
      through.outputIndex = routing_.interfaceIndex;
      rt_.addRoute(through);
      if (routing_.strict) {
        netlink::Route unreachable = tableRoute(family, routing_.table, RTN_UNREACHABLE, std::nullopt);
        unreachable.priority = StrictMetric;
        rt_.addRoute(unreachable);
      }
      for (const base::IpPrefix& prefix : routing_.excluded) {
        const bool v4 = prefix.address.is4();
        if (v4 != (family == AF_INET)) continue;
        rt_.addRoute(tableRoute(family, routing_.table, RTN_THROW, prefix.masked()));
      }
      netlink::Rule steer;
      steer.family = family;
      steer.priority = routing_.priority;
      steer.table = routing_.table;
      steer.invert = true;
      steer.fwmark = routing_.fwmark;
      steer.fwmarkMask = routing_.fwmark;
      rt_.addRule(steer);
    }
  } catch (...) {
    removeLeftovers(rt_, routing_.table);
    throw;
  }
}

CaptureRoutes::~CaptureRoutes() {
  try {
    removeLeftovers(rt_, routing_.table);
  } catch (const std::exception&) {
    // The next capture's start removes what is left; a destructor cannot report it.
  }
}

void CaptureRoutes::removeLeftovers(netlink::RtNetlink& rt, uint32_t table) {
  for (const netlink::Rule& rule : rt.rules()) {
    if (rule.action == FR_ACT_TO_TBL && rule.table == table) removing([&] { rt.deleteRule(rule); });
  }
  for (const netlink::Route& route : rt.tableRoutes(table)) removing([&] { rt.deleteRoute(route); });
}

}  // namespace proxy
