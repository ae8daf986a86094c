// Routes through one link, and the routes of one table. A dump of family AF_UNSPEC answers for every
// family, multicast routing and MPLS included, and for every table; only IPv4 and IPv6 routes are kept,
// and for a link the kernel's local table (the link's own addresses and broadcasts) is left out.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <functional>

#include "platform/netlink/attributes.hpp"
#include "platform/netlink/request.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/socket.hpp"

namespace netlink {

namespace {

// The table number travels in rtm_table when it fits in a byte, and always in RTA_TABLE.
void putTable(Request& request, rtmsg& header, uint32_t table) {
  header.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  request.putU32(RTA_TABLE, table);
}

// A request that names `route` with every field it has: the network of its destination, its output
// interface and metric when set.
Request routeRequest(uint16_t type, uint16_t flags, const Route& route) {
  Request request(type, flags);
  auto& header = request.familyHeader<rtmsg>();
  header.rtm_family = static_cast<uint8_t>(route.family);
  header.rtm_protocol = route.protocol;
  header.rtm_scope = route.scope;
  header.rtm_type = route.type;
  putTable(request, header, route.table);
  if (route.destination) {
    requireAddress(route.destination->address);
    header.rtm_dst_len = static_cast<uint8_t>(route.destination->bits);
    request.putAddress(RTA_DST, route.destination->first());
  }
  if (route.outputIndex != 0) request.putU32(RTA_OIF, static_cast<uint32_t>(route.outputIndex));
  if (route.priority != 0) request.putU32(RTA_PRIORITY, route.priority);
  return request;
}

std::optional<Route> routeFrom(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  const auto& header = familyHeaderOf<rtmsg>(message);
  if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return std::nullopt;
  Route route;
  route.family = header.rtm_family;
  route.table = header.rtm_table;
  route.protocol = header.rtm_protocol;
  route.scope = header.rtm_scope;
  route.type = header.rtm_type;
  std::optional<base::IpAddress> destination;
  for (const nlattr& attribute : Attributes::of(message, sizeof(rtmsg))) {
    switch (typeOf(attribute)) {
      case RTA_DST:
        destination = addressValue(route.family, attribute);
        if (!destination) throwMalformed("route destination of the wrong size");
        break;
      case RTA_OIF:
        route.outputIndex = static_cast<int>(fixedValue<uint32_t>(attribute));
        break;
      case RTA_TABLE:
        route.table = fixedValue<uint32_t>(attribute);
        break;
      case RTA_PRIORITY:
        route.priority = fixedValue<uint32_t>(attribute);
        break;
      default:
        break;
    }
  }
  if (destination) {
    route.destination = base::IpPrefix{*destination, header.rtm_dst_len};
  } else if (header.rtm_dst_len != 0) {
    throwMalformed("route prefix without a destination");
  }
  return route;
}

// Every IPv4 and IPv6 route for which `keep` holds.
std::vector<Route> dumpRoutes(Socket& socket, const std::function<bool(const Route&)>& keep) {
  Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  request.familyHeader<rtmsg>().rtm_family = AF_UNSPEC;
  std::vector<Route> found;
  socket.dump(
      request.header(), [&] { found.clear(); },
      [&](const nlmsghdr& message) {
        if (auto route = routeFrom(message); route && keep(*route)) found.push_back(std::move(*route));
      });
  return found;
}

}  // namespace

std::vector<Route> RtNetlink::routes(int index) {
  return dumpRoutes(*socket_, [index](const Route& route) {
    return route.outputIndex == index && route.table != RT_TABLE_LOCAL;
  });
}

std::vector<Route> RtNetlink::tableRoutes(uint32_t table) {
  return dumpRoutes(*socket_, [table](const Route& route) { return route.table == table; });
}

void RtNetlink::addRoute(const Route& route) {
  Request request = routeRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, route);
  socket_->request(request.header());
}

void RtNetlink::deleteRoute(const Route& route) {
  Request request = routeRequest(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, route);
  socket_->request(request.header());
}

void RtNetlink::replaceRoute(int index, const base::IpPrefix& destination) {
  requireAddress(destination.address);
  Request request(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto& header = request.familyHeader<rtmsg>();
  header.rtm_family = static_cast<uint8_t>(familyOf(destination.address));
  header.rtm_dst_len = static_cast<uint8_t>(destination.bits);
  header.rtm_protocol = RTPROT_BOOT;
  header.rtm_scope = RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  putTable(request, header, RT_TABLE_MAIN);
  request.putAddress(RTA_DST, destination.first());
  request.putU32(RTA_OIF, static_cast<uint32_t>(index));
  socket_->request(request.header());
}

}  // namespace netlink
