// A host as a client names it in a proxy request, made into a destination: an address in any spelling a
// resolver reads becomes the address, a name is lower-cased and loses its trailing dot so that rules see
// one spelling of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

// The longest host name accepted, without its trailing dot.
inline constexpr std::size_t MaxHostNameLength = 253;

// `text` as a destination with `port`, or nothing when it is neither an address as
// base::tryParseHostAddress reads it (an IPv4-mapped one as IPv4; no IPv6 zone) nor a name of letters,
// digits, '-' and '_' in non-empty labels separated by dots whose last label is not all digits.
std::optional<Destination> destinationFromHost(std::string_view text, uint16_t port);

}  // namespace proxy
