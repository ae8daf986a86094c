// The router against the shipped rule-set files: each case is a destination and the outbound (or the
// refusal) the rules must give it, with the deciding rule's index.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.hpp"
#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

const std::string Rulesets = TW_RULESETS_DIR;

std::string document(const std::string& rules, const std::string& ruleSets = "[]", const std::string& final = "direct") {
  return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 7890}],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "socks", "tag": "worker-egress", "server": "10.88.0.1", "server_port": 1080}],
    "route": {"rules": )" +
         rules + R"(, "rule_set": )" + ruleSets + R"(, "final": ")" + final + R"("}})";
}

Destination name(const std::string& host, uint16_t port = 443) { return {host, {}, port}; }
Destination address(const std::string& ip, uint16_t port = 443) { return {"", base::parseIpAddress(ip), port}; }
Destination sniffed(const std::string& host, const std::string& ip, uint16_t port = 443) {
  return {host, base::parseIpAddress(ip), port};
}

struct Lookup {
  std::string name;
  int calls = 0;
  static const std::string* answer(void* self) {
    auto* l = static_cast<Lookup*>(self);
    ++l->calls;
    return l->name.empty() ? nullptr : &l->name;
  }
};

struct Case {
  Destination destination;
  Network network;
  std::string process;
  std::string want;  // an outbound tag or "reject"
  int rule;
};

void check(const Router& router, const EngineOptions& o, const Case& c) {
  Lookup lookup{c.process};
  const RouteQuery q{&c.destination, c.network, &Lookup::answer, &lookup};
  const RouteDecision d = router.decide(q);
  const std::string got = d.reject ? "reject" : o.outbounds.at(d.outbound).tag;
  EXPECT_EQ(got, c.want) << c.destination.toString();
  EXPECT_EQ(d.rule, c.rule) << c.destination.toString();
  EXPECT_LE(lookup.calls, 1) << c.destination.toString();
}

// The china-split rules behind the workspace subnet rule, as the device writes them.
TEST(Router, ChinaSplitWithShippedFiles) {
  const auto o = parseEngineOptions(document(
      R"([{"ip_cidr": ["10.88.0.0/24"], "outbound": "direct"},
          {"ip_cidr": ["127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"], "outbound": "direct"},
          {"rule_set": ["geosite-cn"], "outbound": "direct"},
          {"rule_set": ["geoip-cn"], "outbound": "direct"},
          {"rule_set": ["geosite-cn"], "invert": true, "outbound": "worker-egress"}])",
      R"([{"tag": "geoip-cn", "type": "local", "format": "binary", "path": ")" + Rulesets + R"(/geoip-cn.srs"},
          {"tag": "geosite-cn", "type": "local", "format": "binary", "path": ")" + Rulesets + R"(/geosite-cn.srs"}])"));
  const Router router = Router::build(*o);
  const Case cases[] = {
      {address("10.88.0.7"), Network::Tcp, "", "direct", 0},
      {address("192.168.1.1"), Network::Udp, "", "direct", 1},
      {address("fd00::1"), Network::Tcp, "", "direct", 1},
      {name("www.baidu.com"), Network::Tcp, "", "direct", 2},
      {name("baidu.com"), Network::Tcp, "", "direct", 2},
      {name("notbaidu.com"), Network::Tcp, "", "worker-egress", 4},
      {name("example.org"), Network::Tcp, "", "worker-egress", 4},
      {address("1.0.1.5"), Network::Tcp, "", "direct", 3},
      {address("2001:250::1"), Network::Tcp, "", "direct", 3},
      // An address never satisfies the host group, so the inverted rule takes it.
      {address("8.8.8.8"), Network::Tcp, "", "worker-egress", 4},
  };
  for (const auto& c : cases) check(router, *o, c);
  EXPECT_FALSE(router.needsProcessName());
}

TEST(Router, EveryConditionKind) {
  const auto o = parseEngineOptions(document(
      R"([{"domain": ["blocked.test"], "action": "reject"},
          {"process_name": ["curl"], "domain_suffix": ["proc.test"], "outbound": "worker-egress"},
          {"port": [8080, 22], "outbound": "worker-egress"},
          {"network": ["udp"], "ip_cidr": ["192.0.2.0/24"], "outbound": "worker-egress"},
          {"domain_suffix": ["inv.test"], "invert": true, "port": [443], "action": "reject"},
          {"ip_cidr": ["198.51.100.7"], "outbound": "worker-egress"},
          {"protocol": "dns", "outbound": "worker-egress"},
          {"action": "sniff"}])"));
  const Router router = Router::build(*o);
  EXPECT_TRUE(router.needsProcessName());
  const Case cases[] = {
      {name("blocked.test"), Network::Tcp, "", "reject", 0},
      {name("sub.blocked.test"), Network::Tcp, "", "reject", 4},  // exact names only; the inversion catches it
      {name("a.proc.test", 80), Network::Tcp, "curl", "worker-egress", 1},
      {name("a.proc.test", 80), Network::Tcp, "wget", "reject", 4},
      {name("x.inv.test", 8080), Network::Tcp, "", "worker-egress", 2},
      {name("x.inv.test", 443), Network::Tcp, "", "direct", -1},
      {address("192.0.2.9", 443), Network::Udp, "", "worker-egress", 3},
      {address("192.0.2.9", 443), Network::Tcp, "", "reject", 4},  // no host: the inverted host rule holds
      {address("198.51.100.7", 80), Network::Tcp, "", "reject", 4},
      {name("198.51.100.7.test", 80), Network::Tcp, "", "reject", 4},
      {name("plain.inv.test", 443), Network::Tcp, "", "direct", -1},
      // A captured connection whose name was sniffed carries its address too: either group may match.
      {sniffed("blocked.test", "203.0.113.1"), Network::Tcp, "", "reject", 0},
      {sniffed("other.test", "198.51.100.7", 80), Network::Tcp, "", "reject", 4},
      {sniffed("x.inv.test", "198.51.100.7", 443), Network::Tcp, "", "worker-egress", 5},
  };
  for (const auto& c : cases) check(router, *o, c);
}

TEST(Router, ProcessIsAskedOnlyWhenARuleNeedsIt) {
  const auto o = parseEngineOptions(document(
      R"([{"domain": ["first.test"], "outbound": "direct"},
          {"domain": ["proc.test"], "process_name": ["curl"], "outbound": "worker-egress"},
          {"process_name": ["wget"], "outbound": "worker-egress"}])", "[]", "direct"));
  const Router router = Router::build(*o);
  struct Want {
    Destination d;
    std::string process;
    int calls;
    int rule;
  };
  const Want wants[] = {
      {name("first.test"), "curl", 0, 0},  // decided before any process rule
      {name("proc.test"), "curl", 1, 1},
      {name("proc.test"), "wget", 1, 2},   // two rules need it, one lookup
      {name("other.test"), "", 1, -1},     // owner unknown: no process rule holds
  };
  for (const auto& w : wants) {
    Lookup lookup{w.process};
    const RouteDecision d = router.decide({&w.d, Network::Tcp, &Lookup::answer, &lookup});
    EXPECT_EQ(d.rule, w.rule) << w.d.toString();
    EXPECT_EQ(lookup.calls, w.calls) << w.d.toString();
  }
}

TEST(Router, RuleSetFilesMustReadAtBuild) {
  testsupport::TempDir dir;
  const std::string damaged = dir.write("geoip-x.srs", "SRS\x01not zlib");
  const std::string missing = dir.path() + "/geosite-none.srs";
  for (const auto& path : {damaged, missing}) {
    const auto o = parseEngineOptions(document(
        R"([{"rule_set": ["x"], "outbound": "direct"}])",
        R"([{"tag": "x", "type": "local", "format": "binary", "path": ")" + path + R"("}])"));
    try {
      Router::build(*o);
      ADD_FAILURE() << path;
    } catch (const std::exception& err) {
      EXPECT_EQ(std::string(err.what()).rfind("rule set x (" + path + "): ", 0), 0u) << err.what();
    }
  }
}

// A rule set whose one file holds names and prefixes puts each kind in its own group.
TEST(Router, MixedRuleSetFileServesBothGroups) {
  testsupport::TempDir dir;
  DefaultRule r;
  r.domainSuffix = {"both.test"};
  r.domainKeyword = {"kw"};
  r.ipCidr = {"203.0.113.0/24", "2001:db8::5"};
  const std::string path = dir.write("mixed.srs", writeRuleSet({Rule{r}}));
  const auto o = parseEngineOptions(document(
      R"([{"rule_set": ["m"], "outbound": "worker-egress"}])",
      R"([{"tag": "m", "type": "local", "format": "binary", "path": ")" + path + R"("}])"));
  const Router router = Router::build(*o);
  // Both groups must hold, and no destination is a name and an address at once.
  for (const auto& d : {name("a.both.test"), name("kw.example"), address("203.0.113.4"), address("2001:db8::5")}) {
    check(router, *o, {d, Network::Tcp, "", "direct", -1});
  }
}

}  // namespace
}  // namespace proxy
