// The DNS rules: the first rule that holds a name chooses its server, by domain, suffix or the route's
// rule sets, inverted or not, and "final" decides for the rest.
#include "platform/proxy/dns/dns_router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

// The arguments are spliced into the JSON unescaped: dnsRules must be a complete array, while
// final and ruleSetPath go between quotes and must not contain any themselves. Both rule set tags
// name the same file.
std::string document(const std::string& dnsRules, const std::string& final, const std::string& ruleSetPath) {
  return R"({"dns": {"servers": [{"type": "https", "tag": "dns-direct", "server": "127.0.0.1", "detour": "direct"},
                                 {"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}],
                     "rules": )" +
         dnsRules + R"(, "final": ")" + final + R"("},
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 7890}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [], "rule_set": [
      {"tag": "other", "type": "local", "format": "binary", "path": ")" +
         ruleSetPath + R"("},
      {"tag": "cn", "type": "local", "format": "binary", "path": ")" + ruleSetPath + R"("}]}})";
}

TEST(DnsRouter, FirstMatchingRuleChoosesTheServer) {
  testsupport::TempDir dir;
  // The three conditions are alternatives: a name needs to meet just one of them to be in the set.
  DefaultRule r;
  r.domain = {"exact.cn.test"};
  r.domainSuffix = {"cn.test"};
  r.domainKeyword = {"baidu"};
  const std::string path = dir.write("cn.srs", writeRuleSet({Rule{r}}));

  // A suffix matches at a label boundary, so "lan" holds "lan" and "x.lan" but not "xlan", and a
  // domain holds just itself. In the grouped case, domain and rule set are joined before the
  // inversion: "only.test" meets the domain, the inverted rule fails, and final gives dns-direct.
  // Inverting each group separately could send it to dns-fakeip, since it is outside the rule set.
  const struct {
    const char* what;
    std::string rules;
    std::string final;
    std::vector<std::pair<std::string, std::string>> names;  // name, the server's tag
  } cases[] = {
      {"suffix and domain, then final",
       R"([{"domain_suffix": ["lan"], "server": "dns-direct"}, {"domain": ["a.test"], "server": "dns-direct"}])",
       "dns-fakeip",
       {{"lan", "dns-direct"}, {"x.lan", "dns-direct"}, {"xlan", "dns-fakeip"}, {"a.test", "dns-direct"},
        {"b.a.test", "dns-fakeip"}, {"other.test", "dns-fakeip"}}},
      {"the route's rule set, by suffix, name and keyword",
       R"([{"rule_set": ["cn"], "server": "dns-direct"}])", "dns-fakeip",
       {{"www.cn.test", "dns-direct"}, {"exact.cn.test", "dns-direct"}, {"www.baidu.example", "dns-direct"},
        {"cn.test.example", "dns-fakeip"}}},
      {"inverted: everything outside the rule set is faked",
       R"([{"rule_set": ["cn"], "invert": true, "server": "dns-fakeip"}])", "dns-direct",
       {{"www.cn.test", "dns-direct"}, {"github.test", "dns-fakeip"}}},
      {"groups of one rule are one alternative",
       R"([{"domain": ["only.test"], "rule_set": ["cn"], "invert": true, "server": "dns-fakeip"}])", "dns-direct",
       {{"only.test", "dns-direct"}, {"a.cn.test", "dns-direct"}, {"else.test", "dns-fakeip"}}},
      {"the first rule decides",
       R"([{"domain_suffix": ["cn.test"], "server": "dns-fakeip"}, {"rule_set": ["cn"], "server": "dns-direct"}])",
       "dns-fakeip", {{"a.cn.test", "dns-fakeip"}, {"baidu.test", "dns-direct"}}},
      {"a rule without names holds every name", R"([{"server": "dns-fakeip"}])", "dns-direct",
       {{"a.test", "dns-fakeip"}}},
      {"no final: the first server", "[]", "", {{"a.test", "dns-direct"}}},
  };
  for (const auto& c : cases) {
    const auto options = parseEngineOptions(document(c.rules, c.final, path));
    // The route's router comes first because DNS rules name rule sets by tag, and those belong to
    // the route.
    const Router router = Router::build(*options);
    const DnsRouter dns = DnsRouter::build(options->dns, router);
    for (const auto& [name, tag] : c.names) {
      // serverFor returns an index into the configured servers, so the tag is compared to make a
      // failure readable.
      EXPECT_EQ(options->dns.servers[dns.serverFor(name)].tag, tag) << c.what << ": " << name;
    }
  }
}

TEST(DnsRouter, RefusesUnknownTags) {
  DnsOptions dns;
  dns.servers.push_back({.type = "fakeip", .tag = "f", .inet4Range = base::parseIpPrefix("198.18.0.0/15")});
  dns.rules.push_back({.ruleSet = {"missing"}, .server = "f"});
  // This router has no rule sets, so the tag "missing" cannot be resolved. Rules are checked while
  // building, before a name is looked up.
  const Router router = Router::build(EngineOptions{.outbounds = {{.type = "direct", .tag = "direct"}}});
  EXPECT_THROW(DnsRouter::build(dns, router), base::Error);
  // Assigning a whole new rule also clears ruleSet, which leaves the unknown server tag as the
  // sole cause of the throw.
  dns.rules[0] = {.server = "nobody"};
  EXPECT_THROW(DnsRouter::build(dns, router), base::Error);
  // With no servers there is nothing to fall back on, so building fails even without rules.
  EXPECT_THROW(DnsRouter::build(DnsOptions{}, router), base::Error);
}

}  // namespace
}  // namespace proxy
