// The display words and summaries shared by the routing commands and the route test.
#include <gtest/gtest.h>

#include "profile_fixture.hpp"
#include "tarnwick/routing/display.hpp"

namespace {

namespace pb = tarnwick::v1;
using routingtest::profileOf;

TEST(Display, NamesOfTiersActionsAndCapture) {
  EXPECT_EQ(routing::modeName(pb::ROUTING_MODE_WORKSPACE_ONLY), "workspace-only (legacy — capture is off)");
  EXPECT_EQ(routing::modeName(pb::ROUTING_MODE_DIRECT), "direct");
  EXPECT_EQ(routing::modeName(pb::ROUTING_MODE_UNSPECIFIED), "unset");
  // A number outside the enum, as a newer or damaged profile could carry, reads like an
  // unspecified mode.
  EXPECT_EQ(routing::modeName(static_cast<pb::RoutingMode>(9)), "unset");
  EXPECT_EQ(routing::actionName(pb::ROUTE_ACTION_PRIVATE_NETWORK), "private network");
  EXPECT_EQ(routing::actionName(pb::ROUTE_ACTION_MANAGED_EXIT), "managed exit");
  EXPECT_EQ(routing::actionName(pb::ROUTE_ACTION_BLOCK), "blocked");
  EXPECT_EQ(routing::actionName(pb::ROUTE_ACTION_UNSPECIFIED), "?");
  // An unspecified takeover is shown as the proxy, and its caveat below is the one about HTTP and
  // HTTPS, so name and caveat agree for a profile that never set it.
  EXPECT_EQ(routing::takeoverName(pb::TAKEOVER_MODE_UNSPECIFIED), "proxy");
  EXPECT_EQ(routing::takeoverName(pb::TAKEOVER_MODE_TUN), "tun");
  EXPECT_EQ(routing::takeoverCaveat(pb::TAKEOVER_MODE_TUN), "");
  EXPECT_EQ(routing::takeoverCaveat(pb::TAKEOVER_MODE_OFF), " (no traffic is captured; workspace access only)");
  EXPECT_EQ(routing::takeoverCaveat(pb::TAKEOVER_MODE_UNSPECIFIED), " (HTTP/HTTPS only; does not resist DNS pollution)");
}

TEST(Display, MatchSummaryListsPiecesInAFixedOrder) {
  struct Row {
    const char* match;
    const char* summary;
  };
  // The first row's JSON lists its fields in another order than the summary, which goes suffixes,
  // domains, geosites, addresses, geoips, processes. Ports and protocols have no part in it, so a
  // match with only those reads "(empty)", and invert alone adds no "anything except".
  const Row rows[] = {
      {R"({"processes": ["curl"], "geoips": ["cn"], "cidrs": ["10.0.0.0/8"], "geosites": ["cn"], "domains": ["a.org"],
           "domainSuffixes": ["b.com", "c.net"]})",
       "*.b.com, *.c.net, a.org, geosite:cn, 10.0.0.0/8, geoip:cn, curl"},
      {R"({"geosites": ["cn"], "invert": true})", "anything except geosite:cn"},
      {R"({"ports": [443], "protocols": ["tcp"]})", "(empty)"},
      {R"({"invert": true})", "(empty)"},
  };
  for (const auto& row : rows) {
    const auto p = profileOf(std::string(R"({"userRules": [{"match": )") + row.match + "}]}");
    EXPECT_EQ(routing::matchSummary(p.user_rules(0).match()), row.summary);
  }
}

TEST(Display, PackForFlatIndexCountsPastTheUserRules) {
  // The flat index runs over the user rules first and then each pack in the order of enabledPacks:
  // 0 and 1 are the user's, 2 is ai, 3 to 6 china-split, 7 to 9 cn-direct. The rows probe both
  // ends of the longer packs, and 10, one past the last rule, gives "?".
  const auto p = profileOf(R"({"enabledPacks": ["ai", "china-split", "cn-direct"],
    "userRules": [{"action": 1, "match": {"domains": ["a.org"]}}, {"action": 1, "match": {"domains": ["b.org"]}}]})");
  // Two user rules, then ai (1 rule), china-split (4), cn-direct (3).
  const std::pair<int, const char*> rows[] = {{2, "ai"}, {3, "china-split"}, {6, "china-split"}, {7, "cn-direct"}, {9, "cn-direct"}, {10, "?"}};
  for (const auto& [index, pack] : rows) EXPECT_EQ(routing::packForFlatIndex(p, index), pack) << index;
}

}  // namespace
