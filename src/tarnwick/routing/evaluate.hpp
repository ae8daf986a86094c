// First-match evaluation of flattened routing rules for one destination, the way the device explains
// where traffic would go without the proxy engine running.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "tarnwick/v1/network.pb.h"

namespace routing {

namespace pb = tarnwick::v1;

// One destination. Empty texts, the invalid address and port 0 mean "unknown".
struct RouteQuery {
  std::string Domain;  // lower case
  base::IpAddress IP;
  std::string Process;
  std::string Protocol;  // "tcp" or "udp"
  uint16_t Port = 0;
};

// Answers geosite and geoip questions by tag ("cn", not "geosite-cn").
class GeoResolver {
 public:
  virtual ~GeoResolver() = default;
  virtual bool GeositeMatch(const std::string& tag, std::string_view domain) const = 0;
  virtual bool GeoIPMatch(const std::string& tag, const base::IpAddress& address) const = 0;
};

// Decision::index when the destination is the unspecified address, refused before any rule.
inline constexpr int UnspecifiedAddressRefused = -2;

struct Decision {
  pb::RouteAction action = pb::ROUTE_ACTION_UNSPECIFIED;
  int index = -1;  // the deciding rule's position in the list, -1 when the tier default decided
};

// The first rule whose match holds decides; none → `defaultAction` with index -1. `resolver` may be null.
// As in the proxy engine, the unspecified address (0.0.0.0, ::, ::ffff:0.0.0.0) is blocked before any rule
// with index UnspecifiedAddressRefused (a connection to it reaches this machine, whatever the rules say
// of the loopback addresses), and an IPv4-mapped address is matched as its IPv4 address.
Decision Evaluate(const std::vector<pb::RouteRule>& rules, pb::RouteAction defaultAction, const GeoResolver* resolver,
                  const RouteQuery& query);

// An absent match never matches; `invert` negates the predicate.
bool ruleMatches(const pb::RouteRule& rule, const GeoResolver* resolver, const RouteQuery& query);
// Every group with entries (host, address, process, protocol, port) holds.
bool predicateMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query);
bool hostMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query);
bool addressMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query);

}  // namespace routing
