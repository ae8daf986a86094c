// Addresses of one link, both families. An IPv4 address on a point-to-point link has a local address
// (IFA_LOCAL) and a peer (IFA_ADDRESS); the local one is the link's own, so it is the one reported and
// both are given when adding, as the kernel expects.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "platform/netlink/attributes.hpp"
#include "platform/netlink/request.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/socket.hpp"

namespace netlink {

namespace {

void changeAddress(Socket& socket, uint16_t type, uint16_t flags, int index, const base::IpPrefix& address) {
  requireAddress(address.address);
  Request request(type, NLM_F_REQUEST | NLM_F_ACK | flags);
  auto& header = request.familyHeader<ifaddrmsg>();
  header.ifa_family = static_cast<uint8_t>(familyOf(address.address));
  header.ifa_prefixlen = static_cast<uint8_t>(address.bits);
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = static_cast<uint32_t>(index);
  request.putAddress(IFA_LOCAL, address.address);
  request.putAddress(IFA_ADDRESS, address.address);
  socket.request(request.header());
}

}  // namespace

std::vector<base::IpPrefix> RtNetlink::addresses(int index) {
  Request request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  request.familyHeader<ifaddrmsg>().ifa_family = AF_UNSPEC;
  std::vector<base::IpPrefix> found;
  socket_->dump(
      request.header(), [&] { found.clear(); },
      [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWADDR) return;
        const auto& header = familyHeaderOf<ifaddrmsg>(message);
        if (header.ifa_index != static_cast<uint32_t>(index)) return;
        std::optional<base::IpAddress> local, peer;
        for (const nlattr& attribute : Attributes::of(message, sizeof(ifaddrmsg))) {
          if (typeOf(attribute) == IFA_LOCAL) local = addressValue(header.ifa_family, attribute);
          if (typeOf(attribute) == IFA_ADDRESS) peer = addressValue(header.ifa_family, attribute);
        }
        const std::optional<base::IpAddress>& address = local ? local : peer;
        if (address) found.push_back(base::IpPrefix{*address, header.ifa_prefixlen});
      });
  return found;
}

void RtNetlink::addAddress(int index, const base::IpPrefix& address) {
  changeAddress(*socket_, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, address);
}

void RtNetlink::deleteAddress(int index, const base::IpPrefix& address) {
  changeAddress(*socket_, RTM_DELADDR, 0, index, address);
}

}  // namespace netlink
