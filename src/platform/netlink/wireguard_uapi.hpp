// The text a userspace WireGuard device speaks on its UAPI socket, from the client's side: the "set"
// request for a configuration and the reading of the replies to "get" and "set".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netlink/wireguard_types.hpp"

namespace netlink {

// One line of a reply, split at its first "=": a line without one has no value.
struct UapiLine {
  std::string_view key;
  std::optional<std::string_view> value;
};

// The lines of a reply before the blank line that ends it (or before its end), as views into `reply`.
std::vector<UapiLine> uapiLines(std::string_view reply);

// "set=1\n", the configuration as key=value lines and the blank line that ends the request. It holds
// the private key: wipe it after use. Throws as checkConfig does.
std::string uapiSetRequest(const WgDeviceConfig& config);

// The reply to "get=1" (up to its blank line) as device state; the name is left empty. Throws
// std::system_error with the errno of an errno line other than 0, or EBADMSG for a reply that is
// malformed (a line without "=", a value that does not parse, a peer setting before any peer, no
// errno line). Keys it does not know are skipped.
WgDeviceState parseUapiGet(std::string_view reply);

// Checks the reply to "set=1": throws as parseUapiGet for an errno other than 0 or no errno line.
void checkUapiSetReply(std::string_view reply);

}  // namespace netlink
