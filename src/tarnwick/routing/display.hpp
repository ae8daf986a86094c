// The words and one-line summaries that the routing commands and the route test show.
#pragma once

#include <string>

#include "tarnwick/v1/network.pb.h"

namespace routing {

namespace pb = tarnwick::v1;

std::string modeName(pb::RoutingMode mode);        // "smart", "global", ...; "unset" for anything else
std::string actionName(pb::RouteAction action);    // "direct", "worker", ...; "?" for anything else
std::string takeoverName(pb::TakeoverMode mode);   // "tun", "off", otherwise "proxy"
std::string takeoverCaveat(pb::TakeoverMode mode); // what the capture switch does not cover

// "*.suffix, domain, geosite:tag, cidr, geoip:tag, process"; "anything except ..." when inverted;
// "(empty)" without pieces. Protocols and ports are not shown.
std::string matchSummary(const pb::RouteMatch& match);

// The ID of the enabled pack that holds position `index` of the flattened rules, or "?".
std::string packForFlatIndex(const pb::RoutingProfile& profile, int index);

}  // namespace routing
