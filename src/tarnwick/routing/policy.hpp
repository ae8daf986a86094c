// Validation of a routing profile and its flattening into one ordered rule list: user rules, then the
// enabled packs in the order they were switched on (unless the tier ignores packs).
#pragma once

#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "tarnwick/routing/packs.hpp"

namespace routing {

// Throws base::Error "networkpolicy: ..." at the first problem: an unspecified tier, an unknown or
// repeated pack ID, or "networkpolicy: user rule <i>: <why>".
void ValidateProfile(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs);

// Throws base::Error with the rule's own message (no prefix).
void validateRule(const pb::RouteRule& rule);

// A prefix ("10.0.0.0/8"; the address need not be the network's first) or a single address taken as a
// full-length prefix (an IPv6 zone dropped). Throws base::Error with the parser's message.
base::IpPrefix parseCIDR(std::string_view text);

// Validates, then lists the rules in precedence order. The rules are copies.
std::vector<pb::RouteRule> FlattenRules(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs);

}  // namespace routing
