// Validation of profiles and rules with its exact messages, address parsing for cidr entries, and the
// precedence order that flattening produces.
#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "profile_fixture.hpp"
#include "tarnwick/routing/policy.hpp"

namespace {

using routingtest::profileOf;

// Gives back the text of whatever ValidateProfile throws, or an empty string when the profile is
// accepted, so a table row can expect success and failure through one string. Text that does not
// parse is reported by profileOf as a test failure of its own and then validated as an empty
// profile, which yields the "routing mode is unspecified" message.
std::string validationError(const std::string& json) {
  try {
    routing::ValidateProfile(profileOf(json), routing::BuiltinPacks());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Wraps one match in an otherwise valid profile, so the rule is the sole thing that can be
// refused. The match is pasted in unquoted and must be a complete JSON object; the action goes in
// as a number, which lets a row reach values with no name, such as 6.
std::string ruleJson(const std::string& match, int action = 3) {
  return R"({"mode": "ROUTING_MODE_SMART", "userRules": [{"action": )" + std::to_string(action) + R"(, "match": )" + match + "}]}";
}

TEST(ValidateProfile, RefusesWithTheFirstProblem) {
  struct Row {
    std::string json;
    std::string error;
  };
  // Neighbouring rows mark the limits: mode 9 passes where action 6 does not, a missing match is
  // "empty" while {} has "no predicate", and invert alone does not count as one. The repeated pack
  // is caught although "ai" stands between its two uses. Rule numbers in messages start at zero,
  // so a bad port in the second rule is reported as user rule 1.
  const Row rows[] = {
      {R"({})", "networkpolicy: routing mode is unspecified"},
      {R"({"mode": 9})", ""},
      {R"({"mode": 2, "enabledPacks": ["cn-direct", "nope"]})", "networkpolicy: unknown scenario pack \"nope\""},
      {R"({"mode": 2, "enabledPacks": ["cn-direct", "ai", "cn-direct"]})", "networkpolicy: scenario pack \"cn-direct\" enabled twice"},
      {R"({"mode": 4, "enabledPacks": ["china-split"]})", ""},
      {R"({"mode": 2, "userRules": [{"match": {"domains": ["a.com"]}}]})", "networkpolicy: user rule 0: action is unspecified"},
      {ruleJson(R"({"domains": ["a.com"]})", 6), "networkpolicy: user rule 0: unknown action 6"},
      {R"({"mode": 2, "userRules": [{"action": 1}]})", "networkpolicy: user rule 0: match is empty"},
      {ruleJson(R"({"invert": true})"), "networkpolicy: user rule 0: match has no predicate"},
      {ruleJson(R"({})"), "networkpolicy: user rule 0: match has no predicate"},
      {ruleJson(R"({"domains": ["Example.com"]})"), "networkpolicy: user rule 0: invalid domain \"Example.com\" (want lowercase, no spaces)"},
      {ruleJson(R"({"domainSuffixes": ["a b.com"]})"), "networkpolicy: user rule 0: invalid domain \"a b.com\" (want lowercase, no spaces)"},
      {ruleJson(R"({"domainSuffixes": ["a.com/x"]})"), "networkpolicy: user rule 0: invalid domain \"a.com/x\" (want lowercase, no spaces)"},
      {ruleJson(R"({"domains": [""]})"), "networkpolicy: user rule 0: invalid domain \"\" (want lowercase, no spaces)"},
      {ruleJson(R"({"geosites": ["CN"]})"), "networkpolicy: user rule 0: invalid ruleset tag \"CN\""},
      {ruleJson(R"({"geoips": ["c n"]})"), "networkpolicy: user rule 0: invalid ruleset tag \"c n\""},
      {ruleJson(R"({"cidrs": ["10.0.0.0/33"]})"),
       "networkpolicy: user rule 0: invalid cidr \"10.0.0.0/33\": prefix length 33 out of range for IPv4"},
      {ruleJson(R"({"cidrs": ["banana"]})"), "networkpolicy: user rule 0: invalid cidr \"banana\": \"banana\" is not an IP address"},
      {ruleJson(R"({"cidrs": ["1.2.3.4", "10.1.2.3/8", "fe80::1%eth0", "2001:db8::/32"]})"), ""},
      {ruleJson(R"({"protocols": ["TCP"]})"), "networkpolicy: user rule 0: invalid protocol \"TCP\" (want tcp|udp)"},
      {ruleJson(R"({"protocols": ["tcp", "udp"], "processes": ["Any Name/x"]})"), ""},
      {ruleJson(R"({"ports": [0]})"), "networkpolicy: user rule 0: invalid port 0"},
      {ruleJson(R"({"ports": [65536]})"), "networkpolicy: user rule 0: invalid port 65536"},
      {ruleJson(R"({"ports": [1, 65535]})"), ""},
      {R"({"mode": 2, "userRules": [{"action": 1, "match": {"domains": ["ok.com"]}}, {"action": 1, "match": {"ports": [0]}}]})",
       "networkpolicy: user rule 1: invalid port 0"},
  };
  // Messages are compared whole, so any rewording in the validator has to be carried into the
  // table.
  for (const auto& row : rows) EXPECT_EQ(validationError(row.json), row.error) << row.json;
}

TEST(ParseCIDR, TakesPrefixesAndSingleAddresses) {
  struct Row {
    const char* text;
    const char* first;
    int bits;
  };
  const Row rows[] = {
      {"1.2.3.4", "1.2.3.4", 32},       {"10.9.8.7/8", "10.0.0.0", 8}, {"2001:db8::1", "2001:db8::1", 128},
      {"fe80::1%eth0", "fe80::1", 128}, {"::/0", "::", 0},
  };
  for (const auto& row : rows) {
    const auto p = routing::parseCIDR(row.text);
    EXPECT_EQ(p.first().toString(), row.first) << row.text;
    EXPECT_EQ(p.bits, row.bits) << row.text;
  }
  // A zone is dropped from a single address, as the fe80::1%eth0 row shows, but together with a
  // prefix length it is refused.
  EXPECT_THROW(routing::parseCIDR("fe80::1%eth0/64"), base::Error);
  EXPECT_THROW(routing::parseCIDR(""), base::Error);
}

TEST(FlattenRules, UserRulesThenPacksInSwitchOnOrderAndNoPacksInTheDirectTier) {
  const std::string userRule = R"({"action": 5, "match": {"domainSuffixes": ["ads.example"]}})";
  // One user rule, three from cn-direct and one from dev make five. The built-in table lists dev
  // before cn-direct, so finding cn-direct first shows that the profile's own order counts.
  auto flat = routing::FlattenRules(
      profileOf(R"({"mode": 3, "enabledPacks": ["cn-direct", "dev"], "userRules": [)" + userRule + "]}"), routing::BuiltinPacks());
  // Fatal on a wrong size, since the lines below index up to flat[4].
  ASSERT_EQ(flat.size(), 5u);
  EXPECT_EQ(flat[0].match().domain_suffixes(0), "ads.example");
  EXPECT_EQ(flat[1].match().geosites(0), "cn");     // cn-direct, rule 1
  EXPECT_EQ(flat[2].match().domain_suffixes(0), "cn");
  EXPECT_EQ(flat[3].match().geoips(0), "cn");
  EXPECT_EQ(flat[4].match().geosites(0), "github");  // dev

  const auto direct = profileOf(R"({"mode": 4, "enabledPacks": ["cn-direct", "dev"], "userRules": [)" + userRule + "]}");
  flat = routing::FlattenRules(direct, routing::BuiltinPacks());
  // Mode 4 leaves just the user rule. The packs are skipped in the result but stay listed in the
  // profile, so changing the mode back brings them into force again.
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(direct.enabled_packs_size(), 2);

  // An unspecified mode throws instead of giving an empty list, which a caller could take for a
  // profile without rules.
  EXPECT_THROW(routing::FlattenRules(profileOf("{}"), routing::BuiltinPacks()), base::Error);
}

// Pins the table by position, so inserting or moving a pack means changing the indexes here.
TEST(BuiltinPacks, TableOrderAndTheChinaSplitRules) {
  const auto packs = routing::BuiltinPacks();
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(packs[0].ID, "ai");
  EXPECT_EQ(packs[1].ID, "dev");
  EXPECT_EQ(packs[2].ID, "cn-direct");
  EXPECT_EQ(packs[3].ID, "china-split");
  EXPECT_EQ(packs[3].Title, "内外分流：国内直连，其余走 Worker");
  const auto& split = packs[3].Rules;
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[0].match().cidrs_size(), 9);
  // The last rule is inverted: it takes destinations its own match does not cover and sends them
  // to the worker, which is why it has to come after the direct rules.
  EXPECT_TRUE(split[3].match().invert());
  EXPECT_EQ(split[3].action(), tarnwick::v1::ROUTE_ACTION_WORKER_EGRESS);
  // Runs each built-in rule through the rule validator, so a malformed entry in the table fails
  // here and names its pack.
  for (const auto& pack : packs) {
    for (const auto& rule : pack.Rules) EXPECT_NO_THROW(routing::validateRule(rule)) << pack.ID;
  }
  EXPECT_EQ(routing::DefaultAction(tarnwick::v1::ROUTING_MODE_GLOBAL), tarnwick::v1::ROUTE_ACTION_WORKER_EGRESS);
  // DefaultAction has an answer even for the unspecified mode, direct, although FlattenRules
  // throws for it.
  EXPECT_EQ(routing::DefaultAction(tarnwick::v1::ROUTING_MODE_UNSPECIFIED), tarnwick::v1::ROUTE_ACTION_DIRECT);
  EXPECT_FALSE(routing::PacksApply(tarnwick::v1::ROUTING_MODE_DIRECT));
  EXPECT_TRUE(routing::PacksApply(tarnwick::v1::ROUTING_MODE_WORKSPACE_ONLY));
}

}  // namespace
