// First-match evaluation against the shipped "cn" rule-set data: which rule decides, by index, for
// names and addresses under the packs and user rules.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "profile_fixture.hpp"
#include "support/process.hpp"
#include "tarnwick/routing/evaluate.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/policy.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

namespace pb = tarnwick::v1;
using routingtest::profileOf;

class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    routing::InstallBundledRulesets(tmp_.path() + "/rulesets");
    resolver_ = routing::loadGeoResolver(tmp_.path() + "/rulesets");
  }

  // Evaluates `destination` the way the route test does: an address or a name, HTTPS on port 443.
  routing::Decision decide(const std::string& profileJson, const std::string& destination, uint16_t port = 443) {
    const auto profile = profileOf(profileJson);
    const auto rules = routing::FlattenRules(profile, routing::BuiltinPacks());
    routing::RouteQuery q;
    if (auto ip = base::tryParseIpAddress(destination)) {
      q.IP = *ip;
    } else {
      q.Domain = destination;
    }
    q.Protocol = "tcp";
    q.Port = port;
    return routing::Evaluate(rules, routing::DefaultAction(profile.mode()), &resolver_, q);
  }

  testsupport::TempDir tmp_;
  routing::FileGeoResolver resolver_;
};

TEST_F(Evaluate, PacksDecideByTheirRulesInOrder) {
  const std::string split = R"({"mode": 2, "enabledPacks": ["china-split"]})";
  const std::string cnDirect = R"({"mode": 2, "enabledPacks": ["cn-direct"]})";
  struct Row {
    std::string profile;
    std::string destination;
    pb::RouteAction action;
    int index;
  };
  const Row rows[] = {
      {split, "192.168.1.10", pb::ROUTE_ACTION_DIRECT, 0},
      {split, "fd00::1", pb::ROUTE_ACTION_DIRECT, 0},
      {split, "baidu.com", pb::ROUTE_ACTION_DIRECT, 1},
      {split, "www.qq.com", pb::ROUTE_ACTION_DIRECT, 1},
      {split, "114.114.114.114", pb::ROUTE_ACTION_DIRECT, 2},
      {split, "240e::1", pb::ROUTE_ACTION_DIRECT, 2},
      {split, "8.8.8.8", pb::ROUTE_ACTION_WORKER_EGRESS, 3},
      {split, "2001:4860:4860::8888", pb::ROUTE_ACTION_WORKER_EGRESS, 3},
      {split, "example.com", pb::ROUTE_ACTION_WORKER_EGRESS, 3},
      {cnDirect, "baidu.com", pb::ROUTE_ACTION_DIRECT, 0},
      // A .cn name the shipped site list does not know falls to the country-domain rule.
      {cnDirect, "some-site-not-listed.cn", pb::ROUTE_ACTION_DIRECT, 1},
      {split, "some-site-not-listed.cn", pb::ROUTE_ACTION_WORKER_EGRESS, 3},
      {cnDirect, "223.5.5.5", pb::ROUTE_ACTION_DIRECT, 2},
      {cnDirect, "google.com", pb::ROUTE_ACTION_DIRECT, -1},
      {cnDirect, "8.8.8.8", pb::ROUTE_ACTION_DIRECT, -1},
      // Packs switched on later come after; the earlier pack decides what both cover.
      {R"({"mode": 3, "enabledPacks": ["cn-direct", "china-split"]})", "8.8.8.8", pb::ROUTE_ACTION_WORKER_EGRESS, 6},
      {R"({"mode": 3, "enabledPacks": ["cn-direct", "china-split"]})", "baidu.com", pb::ROUTE_ACTION_DIRECT, 0},
      // The direct tier ignores packs; the global tier sends the unmatched through the worker.
      {R"({"mode": 4, "enabledPacks": ["china-split"]})", "8.8.8.8", pb::ROUTE_ACTION_DIRECT, -1},
      {R"({"mode": 3})", "baidu.com", pb::ROUTE_ACTION_WORKER_EGRESS, -1},
  };
  for (const auto& row : rows) {
    const auto d = decide(row.profile, row.destination);
    EXPECT_EQ(d.action, row.action) << row.profile << " " << row.destination;
    EXPECT_EQ(d.index, row.index) << row.profile << " " << row.destination;
  }
}

// Geosite data placed by the user takes the shipped file's place; with a list that leaves the "cn"
// domain out, a .cn name falls through to the pack's suffix rule, and china-split sends it to the worker.
TEST_F(Evaluate, ANameUnderCnOutsideTheGeositeDataFallsToTheSuffixRule) {
  testsupport::TempDir state;
  const std::string own = state.path() + "/rulesets";
  base::makeDirs(own, 0755);
  proxy::DefaultRule sites;
  sites.domainMatcher = proxy::DomainMatcher::build({}, {"baidu.com"});
  base::writeFileInPlace(own + "/geosite-cn.srs", proxy::writeRuleSet({proxy::Rule{sites}}), 0644);
  routing::InstallBundledRulesets(own);
  resolver_ = routing::loadGeoResolver(own);

  auto d = decide(R"({"mode": 2, "enabledPacks": ["cn-direct"]})", "some-site-not-listed.cn");
  EXPECT_EQ(d.index, 1);
  EXPECT_EQ(d.action, pb::ROUTE_ACTION_DIRECT);
  EXPECT_EQ(decide(R"({"mode": 2, "enabledPacks": ["cn-direct"]})", "www.baidu.com").index, 0);
  d = decide(R"({"mode": 2, "enabledPacks": ["china-split"]})", "some-site-not-listed.cn");
  EXPECT_EQ(d.index, 3);
  EXPECT_EQ(d.action, pb::ROUTE_ACTION_WORKER_EGRESS);
}

TEST_F(Evaluate, UserRulesWinAndEachGroupMustHold) {
  auto withRule = [](const std::string& match) {
    return R"({"mode": 2, "enabledPacks": ["china-split"], "userRules": [{"action": 5, "match": )" + match + "}]}";
  };
  struct Row {
    std::string match;
    std::string destination;
    bool userRuleDecides;
  };
  const Row rows[] = {
      {R"({"domainSuffixes": ["example.com"]})", "example.com", true},
      {R"({"domainSuffixes": ["example.com"]})", "a.b.example.com", true},
      {R"({"domainSuffixes": ["example.com"]})", "badexample.com", false},
      {R"({"domains": ["example.com"]})", "www.example.com", false},
      {R"({"geosites": ["cn"]})", "baidu.com", true},
      {R"({"cidrs": ["8.8.8.0/24"]})", "8.8.8.8", true},
      {R"({"cidrs": ["8.8.8.0/24"]})", "dns.google", false},  // a name never satisfies an address group
      {R"({"geoips": ["cn"]})", "114.114.114.114", true},
      {R"({"domainSuffixes": ["example.com"], "ports": [443]})", "example.com", true},
      {R"({"domainSuffixes": ["example.com"], "ports": [80]})", "example.com", false},
      {R"({"ports": [8443]})", "example.com", false},
      {R"({"protocols": ["udp"]})", "example.com", false},
      {R"({"protocols": ["tcp"], "cidrs": ["8.8.8.8"]})", "8.8.8.8", true},
      {R"({"processes": ["curl"]})", "example.com", false},  // the query names no process
      {R"({"domainSuffixes": ["example.com"], "invert": true})", "example.com", false},
      {R"({"domainSuffixes": ["example.com"], "invert": true})", "8.8.8.8", true},
  };
  for (const auto& row : rows) {
    const auto d = decide(withRule(row.match), row.destination);
    EXPECT_EQ(d.index == 0, row.userRuleDecides) << row.match << " " << row.destination;
    if (row.userRuleDecides) {
      EXPECT_EQ(d.action, pb::ROUTE_ACTION_BLOCK);
    }
  }
}

TEST_F(Evaluate, WithoutAResolverGeoRulesNeverMatch) {
  const auto profile = profileOf(R"({"mode": 3, "enabledPacks": ["cn-direct"]})");
  const auto rules = routing::FlattenRules(profile, routing::BuiltinPacks());
  routing::RouteQuery q;
  q.Domain = "baidu.com";
  const auto d = routing::Evaluate(rules, routing::DefaultAction(profile.mode()), nullptr, q);
  EXPECT_EQ(d.index, -1);
  EXPECT_EQ(d.action, pb::ROUTE_ACTION_WORKER_EGRESS);
  pb::RouteRule noMatch;
  noMatch.set_action(pb::ROUTE_ACTION_BLOCK);
  EXPECT_FALSE(routing::ruleMatches(noMatch, &resolver_, q));
}

}  // namespace
