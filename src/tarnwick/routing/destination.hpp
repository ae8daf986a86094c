// What the route test accepts as a destination: a host name or an IP address, nothing else. A URL,
// a host with a port and the like are refused with the host they contain, so that the answer is
// never about a string no connection would carry.
#pragma once

#include <optional>
#include <string>

#include "platform/base/ip_address.hpp"

namespace routing {

struct Destination {
  std::string host;                  // as typed, less one trailing dot and the brackets of [v6]
  std::optional<base::IpAddress> ip;  // set when `host` is an address in any spelling; IPv4-mapped as IPv4
};

// The destination named by `text`. Host names are labels of 1 to 63 letters, digits, hyphens and
// underscores (the last is common in real names even though the strict rule leaves it out), 253
// characters at most, and a last label that is not all digits (that is a mistyped IPv4 address).
// Addresses are IPv4 in any spelling base::tryParseHostAddress reads ("127.1", "0x7f.0.0.1", "2130706433"),
// or IPv6 with or without a zone, bare or in brackets, an IPv4-mapped one given as its IPv4 address; the
// proxy engine reads a host the same way. Anything else throws
// domain::Error code 2 whose hint shows the host form when one can be found in the text.
Destination parseDestination(const std::string& text);

}  // namespace routing
