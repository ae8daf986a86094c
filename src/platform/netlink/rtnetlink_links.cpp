// Links: lookup by name, creation by kind, deletion, and bringing one up.
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "platform/base/interface_name.hpp"
#include "platform/netlink/attributes.hpp"
#include "platform/netlink/request.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/socket.hpp"

namespace netlink {

namespace {

// Starts from the fixed ifinfomsg header for index and flags, then walks the attributes for the
// rest; an attribute the kernel did not send leaves the field at its default, so a link without a
// kind keeps an empty one.
Link linkFrom(const nlmsghdr& message) {
  if (message.nlmsg_type != RTM_NEWLINK) throwMalformed("not a link");
  const auto& info = familyHeaderOf<ifinfomsg>(message);
  Link link;
  link.index = info.ifi_index;
  link.flags = info.ifi_flags;
  for (const nlattr& attribute : Attributes::of(message, sizeof(ifinfomsg))) {
    switch (typeOf(attribute)) {
      case IFLA_IFNAME:
        link.name = stringValue(attribute);
        break;
      case IFLA_MTU:
        link.mtu = fixedValue<uint32_t>(attribute);
        break;
      case IFLA_LINKINFO:
        // The kind is not a top-level attribute but sits nested inside IFLA_LINKINFO, hence the
        // second walk.
        for (const nlattr& inner : Attributes::in(attribute)) {
          if (typeOf(inner) == IFLA_INFO_KIND) link.kind = stringValue(inner);
        }
        break;
      default:
        break;
    }
  }
  return link;
}

}  // namespace

RtNetlink::RtNetlink() : socket_(std::make_unique<Socket>(NETLINK_ROUTE)) {}

// Defined here because the header only forward-declares Socket, and unique_ptr needs the complete
// type to delete it.
RtNetlink::~RtNetlink() = default;

std::optional<Link> RtNetlink::linkByName(const std::string& name) {
  if (!base::isInterfaceName(name)) return std::nullopt;
  Request request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  request.familyHeader<ifinfomsg>().ifi_family = AF_UNSPEC;
  request.putString(IFLA_IFNAME, name);
  std::optional<Link> found;
  try {
    socket_->request(request.header(), [&](const nlmsghdr& message) { found = linkFrom(message); });
  } catch (const std::system_error& e) {
    // ENODEV is the kernel's answer for an unknown name, so it becomes an empty result; any other
    // error still reaches the caller.
    if (e.code().value() == ENODEV) return std::nullopt;
    throw;
  }
  return found;
}

void RtNetlink::createLink(const std::string& name, const std::string& kind, uint32_t mtu) {
  // NLM_F_EXCL makes a taken name fail with EEXIST instead of altering the link that has it.
  Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  request.familyHeader<ifinfomsg>().ifi_family = AF_UNSPEC;
  request.putString(IFLA_IFNAME, name);
  if (mtu != 0) request.putU32(IFLA_MTU, mtu);
  nlattr* info = request.beginNest(IFLA_LINKINFO);
  request.putString(IFLA_INFO_KIND, kind);
  request.endNest(info);
  socket_->request(request.header());
}

void RtNetlink::deleteLink(int index) {
  Request request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto& info = request.familyHeader<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  socket_->request(request.header());
}

void RtNetlink::setLinkUp(int index, uint32_t mtu) {
  // Same message type as createLink, but without NLM_F_CREATE it can only change the existing link
  // that ifi_index selects.
  Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto& info = request.familyHeader<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to touch: with IFF_UP alone, the link's other flags stay as
  // they are.
  info.ifi_change = IFF_UP;
  if (mtu != 0) request.putU32(IFLA_MTU, mtu);
  socket_->request(request.header());
}

}  // namespace netlink
