// Text forms and checks of WireGuard values.
#include "platform/netlink/wireguard_types.hpp"

#include <cerrno>

#include "platform/base/error.hpp"

namespace netlink {

std::string WgEndpoint::toString() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = address.is6() ? '[' + address.toString() + ']' : address.toString();
  return host + ":" + std::to_string(port);
}

void checkConfig(const WgDeviceConfig& config) {
  for (const WgPeerConfig& peer : config.peers) {
    // The kernel's attribute has 16 bits: unchecked, 65536 would be cut to 0 and turn keepalive
    // off.
    if (peer.persistentKeepalive && *peer.persistentKeepalive > UINT16_MAX) {
      throw base::systemError(EINVAL, "persistent keepalive " + std::to_string(*peer.persistentKeepalive) + " out of range");
    }
    if (peer.endpoint && !peer.endpoint->address.valid()) throw base::systemError(EINVAL, "endpoint without an address");
    for (const base::IpPrefix& prefix : peer.allowedIps) {
      // Validity is tested first, since the limit comes from the address: 0 to 32 for IPv4, 0 to
      // 128 for IPv6.
      if (!prefix.address.valid() || prefix.bits < 0 || prefix.bits > prefix.address.bitLength()) {
        throw base::systemError(EINVAL, "allowed IP " + prefix.toString());
      }
    }
  }
}

}  // namespace netlink
