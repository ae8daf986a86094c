// The one place that opens /dev/net/tun: a descriptor attached to a TUN interface, for the WireGuard
// device's adapters and for traffic capture alike.
#pragma once

#include <string>

#include "platform/base/files.hpp"

namespace base {

// Opens /dev/net/tun and attaches it to the interface `name` (created when missing) with `flags`
// (IFF_*). Throws base::Error "invalid interface name ...", "open /dev/net/tun: ..." or
// "TUNSETIFF <name>: ..." ("TUNSETIFF <name>: another interface has this name: ..." when the name is
// taken); with `emptyWhenRefused`, a TUNSETIFF refused with EINVAL (flags this kernel
// does not take) returns an empty descriptor instead.
UniqueFd openTunDevice(const std::string& name, short flags, bool emptyWhenRefused = false);

}  // namespace base
