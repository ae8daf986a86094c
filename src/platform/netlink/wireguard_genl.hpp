// The kernel WireGuard device's generic-netlink messages as pure functions: resolving the family,
// the WG_CMD_SET_DEVICE messages of a configuration (split when large) and the reading of a
// WG_CMD_GET_DEVICE dump. Nothing here touches a socket, so the bytes can be checked on their own.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink/wireguard_types.hpp"

namespace netlink {

// The largest WG_CMD_SET_DEVICE message built; a configuration that needs more goes in several.
inline constexpr size_t WgMaxMessageSize = 4096;

// CTRL_CMD_GETFAMILY for the generic-netlink family `name`.
std::vector<uint8_t> encodeGetFamily(const std::string& name);
// The family id (CTRL_ATTR_FAMILY_ID) of a CTRL_CMD_NEWFAMILY reply; throws std::system_error EBADMSG
// when it has none.
uint16_t decodeFamilyId(const nlmsghdr& reply);

// The WG_CMD_GET_DEVICE dump request for the device `name`.
std::vector<uint8_t> encodeGetDevice(const std::string& name, uint16_t familyId);

// The WG_CMD_SET_DEVICE messages that give device `name` the configuration, in the order they must be
// sent. The first carries the device settings and WGDEVICE_F_REPLACE_PEERS; later ones carry the name
// and the peers that did not fit, a peer split over messages carrying WGPEER_F_REPLACE_ALLOWEDIPS and
// its other settings only in its first part. Every message asks for an acknowledgement; sequence
// numbers are left 0 for the socket to set. The first message holds the private key: wipe the
// messages after use. Throws std::system_error EINVAL for a value the protocol cannot carry (a
// keepalive over 65535 seconds, an unknown address, a name no link can have) and ENAMETOOLONG for a
// name too long for a link.
std::vector<std::vector<uint8_t>> encodeSetDevice(const std::string& name, const WgDeviceConfig& config,
                                                  uint16_t familyId);

// Reads the messages of a WG_CMD_GET_DEVICE dump one at a time, merging a peer that the kernel
// continued in the next message (same public key, more allowed IPs) into one.
class WgDumpDecoder {
 public:
  // One data message of the dump. Throws std::system_error EBADMSG when it is malformed.
  void add(const nlmsghdr& message);
  // The device state read so far; the decoder starts again empty.
  WgDeviceState take();

 private:
  WgDeviceState state_;
};

}  // namespace netlink
