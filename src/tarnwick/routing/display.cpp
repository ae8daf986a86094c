// Display texts of the routing state.
#include "tarnwick/routing/display.hpp"

#include <vector>

#include "tarnwick/routing/packs.hpp"

namespace routing {

// Turns routing enums, match conditions and rule positions into short texts for people. The enum
// functions are total: a value without a case of its own gets a fallback word and no exception.
// matchSummary and packForFlatIndex read the profile's messages without changing them.
std::string modeName(pb::RoutingMode mode) {
  switch (mode) {
    case pb::ROUTING_MODE_WORKSPACE_ONLY: return "workspace-only (legacy — capture is off)";
    case pb::ROUTING_MODE_SMART: return "smart";
    case pb::ROUTING_MODE_GLOBAL: return "global";
    case pb::ROUTING_MODE_DIRECT: return "direct";
    default: return "unset";
  }
}

std::string actionName(pb::RouteAction action) {
  switch (action) {
    case pb::ROUTE_ACTION_DIRECT: return "direct";
    case pb::ROUTE_ACTION_PRIVATE_NETWORK: return "private network";
    case pb::ROUTE_ACTION_WORKER_EGRESS: return "worker";
    case pb::ROUTE_ACTION_MANAGED_EXIT: return "managed exit";
    case pb::ROUTE_ACTION_BLOCK: return "blocked";
    default: return "?";
  }
}

std::string takeoverName(pb::TakeoverMode mode) {
  if (mode == pb::TAKEOVER_MODE_TUN) return "tun";
  if (mode == pb::TAKEOVER_MODE_OFF) return "off";
  return "proxy";
}

std::string takeoverCaveat(pb::TakeoverMode mode) {
  if (mode == pb::TAKEOVER_MODE_TUN) return "";
  if (mode == pb::TAKEOVER_MODE_OFF) return " (no traffic is captured; workspace access only)";
  // Also covers an unset or unknown mode, in step with takeoverName, which calls these "proxy".
  return " (HTTP/HTTPS only; does not resist DNS pollution)";
}

std::string matchSummary(const pb::RouteMatch& match) {
  std::vector<std::string> pieces;
  for (const auto& s : match.domain_suffixes()) pieces.push_back("*." + s);
  for (const auto& d : match.domains()) pieces.push_back(d);
  for (const auto& g : match.geosites()) pieces.push_back("geosite:" + g);
  for (const auto& c : match.cidrs()) pieces.push_back(c);
  for (const auto& g : match.geoips()) pieces.push_back("geoip:" + g);
  for (const auto& p : match.processes()) pieces.push_back(p);
  if (pieces.empty()) return "(empty)";
  std::string out = match.invert() ? "anything except " : "";
  // Suffixes "a.com" and "b.com", inverted, give "anything except *.a.com, *.b.com".
  for (size_t i = 0; i < pieces.size(); ++i) out += (i > 0 ? ", " : "") + pieces[i];
  return out;
}

std::string packForFlatIndex(const pb::RoutingProfile& profile, int index) {
  const auto packs = BuiltinPacks();
  int count = profile.user_rules_size();
  // count is the position just past the rules seen so far, user rules first. With 2 user rules and
  // packs of 3 and 4 rules, positions 2 to 4 belong to the first pack and 5 to 8 to the second.
  // The index must lie past the user rules, as a smaller one yields the first enabled pack.
  for (const auto& id : profile.enabled_packs()) {
    const ScenarioPack* pack = findPack(packs, id);
    if (pack != nullptr) count += static_cast<int>(pack->Rules.size());
    if (index < count) return id;
  }
  return "?";
}

}  // namespace routing
