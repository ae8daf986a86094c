// The engine document compiler: two whole documents byte for byte, a table of the parts that change
// with the profile and the options, every refusal with its text, and the same bytes for the same inputs.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "profile_fixture.hpp"
#include "tarnwick/routing/engine_config.hpp"

namespace {

using routingtest::profileOf;
using Json = nlohmann::json;
namespace pb = tarnwick::v1;

// A set of options that compiles in the smart and global tiers. Tests start from it and change one
// or two parts, so a refusal can be traced to the change.
routing::EngineOptions deviceOptions() {
  routing::EngineOptions o;
  o.WorkerEgress = routing::SocksEndpoint{base::parseIpAddress("10.44.0.1"), 1080};
  o.PrivateSubnet = base::parseIpPrefix("10.44.0.0/24");
  o.ProxyListenPort = routing::DefaultProxyPort;
  o.RulesetDir = "/state/rulesets";
  // Without this the global tier is refused, as the refusal table shows.
  o.GlobalUnlocked = true;
  return o;
}

using Tweak = std::function<void(routing::EngineOptions&)>;
const Tweak asIs = [](routing::EngineOptions&) {};
// The engine mode comes from the options, not from the profile's takeover: a profile that asks for
// TUN still needs this tweak to get the TUN document.
const Tweak tun = [](routing::EngineOptions& o) { o.Mode = routing::ModeTUN; };

// Options are built anew on each call, so a tweak never reaches the next row. The packs are the
// built-in ones, which ties the expected texts to their contents.
std::string compiled(const std::string& profile, const Tweak& tweak = asIs) {
  routing::EngineOptions options = deviceOptions();
  tweak(options);
  return routing::CompileEngine(profileOf(profile), routing::BuiltinPacks(), options).JSON();
}

// An exception raised while the profile is parsed would end up here too. "compiled" matches no
// expected error, so a row that is wrongly accepted fails and shows that word.
std::string compileError(const std::string& profile, const Tweak& tweak = asIs) {
  try {
    compiled(profile, tweak);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "compiled";
}

// Compared as text, so indentation and the order of keys count as well. The private subnet's rule
// stands first, ahead of anything that could send it to the worker, and names without a rule go
// out directly.
TEST(CompileEngine, SmartTierBehindTheSystemProxy) {
  EXPECT_EQ(compiled(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})"), R"({
  "log": {
    "level": "warn"
  },
  "inbounds": [
    {
      "type": "mixed",
      "tag": "proxy-in",
      "listen": "127.0.0.1",
      "listen_port": 7890,
      "set_system_proxy": true
    }
  ],
  "outbounds": [
    {
      "type": "direct",
      "tag": "direct"
    },
    {
      "type": "socks",
      "tag": "worker-egress",
      "server": "10.44.0.1",
      "server_port": 1080
    }
  ],
  "route": {
    "rules": [
      {
        "ip_cidr": [
          "10.44.0.0/24"
        ],
        "outbound": "direct"
      },
      {
        "domain_suffix": [
          "github.com",
          "githubusercontent.com",
          "jsdelivr.net"
        ],
        "outbound": "worker-egress"
      }
    ],
    "final": "direct",
    "auto_detect_interface": true
  }
})");
}

TEST(CompileEngine, GlobalTierThroughTUN) {
  // The blocked suffix shows up twice in the expected document: as a reject in the route rules
  // and, in DNS, sent to the real resolver, because only names bound for the worker get a fake
  // address.
  const std::string profile = R"({"mode": "ROUTING_MODE_GLOBAL", "takeover": "TAKEOVER_MODE_TUN",
    "userRules": [{"match": {"domainSuffixes": ["ads.example"]}, "action": "ROUTE_ACTION_BLOCK"}]})";
  // Sniffing and the DNS hijack lead the route rules: the domain rules after them need a name,
  // which a captured connection doesn't carry by itself. The private subnet is kept out of the TUN
  // by route_exclude_address and also routed directly. Both finals agree here, fake addresses in
  // DNS and the worker in the route.
  EXPECT_EQ(compiled(profile, tun), R"({
  "log": {
    "level": "warn"
  },
  "dns": {
    "servers": [
      {
        "type": "https",
        "tag": "dns-direct",
        "server": "1.1.1.1",
        "detour": "direct"
      },
      {
        "type": "fakeip",
        "tag": "dns-fakeip",
        "inet4_range": "198.18.0.0/15"
      }
    ],
    "rules": [
      {
        "domain_suffix": [
          "local",
          "localhost",
          "lan",
          "home.arpa",
          "internal",
          "arpa"
        ],
        "server": "dns-direct"
      },
      {
        "domain_suffix": [
          "ads.example"
        ],
        "server": "dns-direct"
      },
      {
        "domain_suffix": [
          "github.com",
          "githubusercontent.com",
          "jsdelivr.net"
        ],
        "server": "dns-fakeip"
      }
    ],
    "final": "dns-fakeip"
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun-in",
      "interface_name": "tarnwick-tun",
      "address": [
        "172.19.0.1/30"
      ],
      "auto_route": true,
      "strict_route": true,
      "route_exclude_address": [
        "10.44.0.0/24"
      ]
    }
  ],
  "outbounds": [
    {
      "type": "direct",
      "tag": "direct"
    },
    {
      "type": "socks",
      "tag": "worker-egress",
      "server": "10.44.0.1",
      "server_port": 1080
    }
  ],
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "protocol": "dns",
        "action": "hijack-dns"
      },
      {
        "ip_cidr": [
          "10.44.0.0/24"
        ],
        "outbound": "direct"
      },
      {
        "domain_suffix": [
          "ads.example"
        ],
        "action": "reject"
      },
      {
        "domain_suffix": [
          "github.com",
          "githubusercontent.com",
          "jsdelivr.net"
        ],
        "outbound": "worker-egress"
      }
    ],
    "final": "worker-egress",
    "auto_detect_interface": true
  }
})");
}

TEST(CompileEngine, PartsOfTheDocument) {
  // These two rules frame the route rules in the system-proxy documents: the subnet first and the
  // update hosts last, with user rules and then packs between them. Even the direct tier keeps
  // both.
  const std::string subnetRule = R"({"ip_cidr": ["10.44.0.0/24"], "outbound": "direct"})";
  const std::string updateRule =
      R"({"domain_suffix": ["github.com", "githubusercontent.com", "jsdelivr.net"], "outbound": "worker-egress"})";
  // The pointer is a JSON Pointer that selects the part to compare, and want is JSON text for that
  // part, so a change elsewhere in the document doesn't disturb the row.
  struct Row {
    std::string name, profile;
    Tweak tweak;
    std::string pointer, want;
  };
  // Some profiles give enums as numbers: mode 2 is the smart tier, and action 1 goes out directly.
  // Indexes in the pointers count from 0 and include the subnet rule, so in /route/rules/4 the
  // subnet is 0 and the four rules of china-split are 1 to 4. In /dns/rules/1 the rule at 0 is the
  // one for local names.
  const Row rows[] = {
      {"the direct tier keeps packs out, rule-set references included",
       R"({"mode": "ROUTING_MODE_DIRECT", "enabledPacks": ["china-split"]})", asIs, "/route",
       R"({"rules": [)" + subnetRule + "," + updateRule + R"(], "final": "direct", "auto_detect_interface": true})"},
      {"china-split names each rule set once, sorted", R"({"mode": 2, "enabledPacks": ["china-split"]})", asIs,
       "/route/rule_set",
       R"([{"tag": "geoip-cn", "type": "local", "format": "binary", "path": "/state/rulesets/geoip-cn.srs"},
           {"tag": "geosite-cn", "type": "local", "format": "binary", "path": "/state/rulesets/geosite-cn.srs"}])"},
      {"china-split's last rule stays inverted", R"({"mode": 2, "enabledPacks": ["china-split"]})", asIs,
       "/route/rules/4", R"({"rule_set": ["geosite-cn"], "invert": true, "outbound": "worker-egress"})"},
      {"packs follow the user rules in the order they were switched on",
       R"({"mode": 2, "enabledPacks": ["cn-direct", "ai"], "userRules": [{"match": {"ports": [22]}, "action": 1}]})",
       asIs, "/route/rules",
       "[" + subnetRule + R"(, {"port": [22], "outbound": "direct"},
           {"rule_set": ["geosite-cn"], "outbound": "direct"}, {"domain_suffix": ["cn"], "outbound": "direct"},
           {"rule_set": ["geoip-cn"], "outbound": "direct"},
           {"domain_suffix": ["chatgpt.com", "claude.ai", "perplexity.ai"],
            "rule_set": ["geosite-openai", "geosite-anthropic", "geosite-google-gemini"], "outbound": "worker-egress"},
           )" + updateRule + "]"},
      {"every predicate of a rule, a bare address kept bare",
       R"({"mode": 2, "userRules": [{"action": "ROUTE_ACTION_PRIVATE_NETWORK", "match": {
           "domainSuffixes": ["corp.example"], "domains": ["git.example"], "geosites": ["b", "a"], "geoips": ["a"],
           "cidrs": ["192.0.2.7", "10.0.0.0/8"], "processes": ["curl"], "protocols": ["tcp"], "ports": [443, 8443],
           "invert": true}}]})",
       asIs, "/route/rules/1",
       R"({"domain": ["git.example"], "domain_suffix": ["corp.example"], "rule_set": ["geosite-b", "geosite-a", "geoip-a"],
           "ip_cidr": ["192.0.2.7", "10.0.0.0/8"], "process_name": ["curl"], "network": ["tcp"], "port": [443, 8443],
           "invert": true, "outbound": "direct"})"},
      {"the global tier sends the rest through the worker", R"({"mode": "ROUTING_MODE_GLOBAL"})", asIs,
       "/route/final", R"("worker-egress")"},
      {"the system proxy left alone", R"({"mode": 2})", [](routing::EngineOptions& o) { o.NoSystemProxy = true; },
       "/inbounds", R"([{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 7890}])"},
      {"a configured managed exit is the third outbound",
       R"({"mode": 2, "userRules": [{"match": {"domains": ["x.example"]}, "action": "ROUTE_ACTION_MANAGED_EXIT"}]})",
       [](routing::EngineOptions& o) {
         // An IPv6 exit address is written to the document without brackets, since the port has a
         // field of its own.
         o.ManagedExit = routing::SocksEndpoint{base::parseIpAddress("2001:db8::1"), 1081};
       },
       "/outbounds/2", R"({"type": "socks", "tag": "managed-exit", "server": "2001:db8::1", "server_port": 1081})"},
      {"TUN in the smart tier resolves unmatched names for real", R"({"mode": 2, "takeover": 2})", tun, "/dns/final",
       R"("dns-direct")"},
      {"a proxied name gets a fake address; only host lists reach DNS",
       R"({"mode": 2, "userRules": [{"action": 3, "match": {"domains": ["git.example"], "geosites": ["cn"],
           "cidrs": ["10.0.0.0/8"], "ports": [22], "invert": true}}]})",
       tun, "/dns/rules/1", R"({"domain": ["git.example"], "rule_set": ["geosite-cn"], "invert": true, "server": "dns-fakeip"})"},
      {"rules without host lists get no DNS rule", R"({"mode": 2, "enabledPacks": ["china-split"]})", tun,
       "/dns/rules",
       R"([{"domain_suffix": ["local", "localhost", "lan", "home.arpa", "internal", "arpa"], "server": "dns-direct"},
           {"rule_set": ["geosite-cn"], "server": "dns-direct"},
           {"rule_set": ["geosite-cn"], "invert": true, "server": "dns-fakeip"},
           {"domain_suffix": ["github.com", "githubusercontent.com", "jsdelivr.net"], "server": "dns-fakeip"}])"},
      {"the options' resolver and extra exclusions", R"({"mode": 2})",
       [](routing::EngineOptions& o) {
         // A row has a single tweak, so this one has to choose TUN itself; in system-proxy mode
         // the DNS options would have no section to show up in.
         o.Mode = routing::ModeTUN;
         o.DirectDoHServer = "9.9.9.9";
         // Extra exclusions are added after the built-in local names in the same rule, so they
         // resolve for real even where names would otherwise get fake addresses.
         o.ExtraFakeIPExclusions = {"corp.example"};
       },
       "/dns", R"({"servers": [{"type": "https", "tag": "dns-direct", "server": "9.9.9.9", "detour": "direct"},
                              {"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}],
                  "rules": [{"domain_suffix": ["local", "localhost", "lan", "home.arpa", "internal", "arpa", "corp.example"],
                             "server": "dns-direct"},
                            {"domain_suffix": ["github.com", "githubusercontent.com", "jsdelivr.net"], "server": "dns-fakeip"}],
                  "final": "dns-direct"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing both sides makes spacing and key order irrelevant, while the order inside arrays,
    // and so the order of the rules, still counts.
    const Json doc = Json::parse(compiled(row.profile, row.tweak));
    EXPECT_EQ(doc.at(Json::json_pointer(row.pointer)), Json::parse(row.want));
  }
}

TEST(CompileEngine, RefusesWithTheFirstProblem) {
  struct Row {
    std::string profile;
    Tweak tweak;
    std::string error;
  };
  // Some rows break two things at once to fix the order of the checks: a missing managed exit is
  // reported before a zero listen port, and workspace-only mode before a missing worker egress.
  const Row rows[] = {
      {"{}", asIs, "networkpolicy: routing mode is unspecified"},
      {R"({"mode": 1, "userRules": [{"action": 1, "match": {"invert": true}}]})", asIs,
       "networkpolicy: user rule 0: match has no predicate"},
      {R"({"mode": 2, "enabledPacks": ["dev", "dev"]})", asIs, "networkpolicy: scenario pack \"dev\" enabled twice"},
      {R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY"})", [](routing::EngineOptions& o) { o.WorkerEgress.reset(); },
       "networkpolicy: workspace-only mode runs on WireGuard alone; there is no engine config to compile"},
      {R"({"mode": "ROUTING_MODE_GLOBAL"})", [](routing::EngineOptions& o) { o.GlobalUnlocked = false; },
       "networkpolicy: global mode is gated on quota/concurrency/anomaly protections being live (\u00a77.6 \u2462)"},
      {R"({"mode": 2})",
       [](routing::EngineOptions& o) {
         // Both the worker and the subnet are missing, and the error has to name the worker. The
         // next row removes the subnet alone to reach its own message.
         o.WorkerEgress.reset();
         o.PrivateSubnet.reset();
       },
       "networkpolicy: worker egress endpoint is required"},
      {R"({"mode": 2})", [](routing::EngineOptions& o) { o.PrivateSubnet.reset(); },
       "networkpolicy: private subnet is required"},
      {R"({"mode": 2, "userRules": [{"match": {"domains": ["x.example"]}, "action": "ROUTE_ACTION_MANAGED_EXIT"}]})",
       [](routing::EngineOptions& o) { o.ProxyListenPort = 0; },
       "networkpolicy: a rule targets the managed exit but no exit endpoint is configured (exit entitlement is P3)"},
      {R"({"mode": 2})", [](routing::EngineOptions& o) { o.ProxyListenPort = 0; },
       "networkpolicy: system-proxy mode needs a listen port"},
      {R"({"mode": 2})", [](routing::EngineOptions& o) { o.Mode = static_cast<routing::EngineMode>(7); },
       "networkpolicy: unknown engine mode 7"},
  };
  // The whole text is compared, prefix included, so rewording a refusal means changing its row
  // here.
  for (const auto& row : rows) EXPECT_EQ(compileError(row.profile, row.tweak), row.error) << row.profile;
}

TEST(CompileEngine, TheSameInputsGiveTheSameBytes) {
  // The geosites are named out of order, zz before cn, and cn is named again by china-split, so
  // the profile exercises both the sorting and the removal of duplicates.
  const std::string profile = R"({"mode": 2, "takeover": 2, "enabledPacks": ["dev", "china-split", "ai"],
    "userRules": [{"match": {"geosites": ["zz", "cn"], "geoips": ["cn"], "ports": [80, 443]}, "action": 3},
                  {"match": {"domains": ["b.example", "a.example"]}, "action": 5}]})";
  const std::string first = compiled(profile, tun);
  // Two separate compilations have to agree byte for byte, which output that followed the
  // iteration order of an unordered container could not promise.
  EXPECT_EQ(compiled(profile, tun), first);
  // Each rule-set reference once, in byte order, whatever order the rules name them in.
  const Json doc = Json::parse(first);
  std::vector<std::string> tags;
  for (const auto& ref : doc["route"]["rule_set"]) tags.push_back(ref["tag"]);
  // geosite-zz comes last although the user rule names it first, and geoip-cn and geosite-cn
  // appear once although both the user rule and the pack refer to them.
  EXPECT_EQ(tags, (std::vector<std::string>{"geoip-cn", "geosite-anthropic", "geosite-cn", "geosite-docker",
                                            "geosite-github", "geosite-google-gemini", "geosite-openai",
                                            "geosite-zz"}));
}

TEST(CompileRule, AnActionWithoutAnOutboundIsRefused) {
  // The rule is copied out, because the profile it comes from is a temporary that ends with this
  // statement.
  pb::RouteRule rule = profileOf(R"({"mode": 2, "userRules": [{"match": {"domains": ["a.example"]}}]})").user_rules(0);
  // The rule goes straight to compileRule, so its own check has to refuse it. A known action is
  // reported by its enum name, and 9, which has none, by its number.
  for (const auto& [action, error] : {std::pair{0, "action ROUTE_ACTION_UNSPECIFIED has no outbound"},
                                      std::pair{9, "action 9 has no outbound"}}) {
    rule.set_action(static_cast<pb::RouteAction>(action));
    try {
      routing::compileRule(rule);
      // Reached only if nothing was thrown; without it, an accepted action would pass the test in
      // silence.
      ADD_FAILURE() << "compiled with action " << action;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
}

TEST(RuleSetRefs, OnePathSpellingPerDirectory) {
  // auto makes a copy of the repeated field, which keeps the rules alive after the temporary
  // profile is gone.
  const auto rules = profileOf(R"({"mode": 2, "userRules": [{"match": {"geoips": ["cn"]}, "action": 1}]})").user_rules();
  const std::vector<pb::RouteRule> list(rules.begin(), rules.end());
  // Doubled and trailing slashes, "." and "x/.." vanish from the path, so one directory gives the
  // same document however it was typed. A relative directory stays relative, and an empty one adds
  // no leading slash, which would turn the path into an absolute one.
  for (const auto& [dir, path] : {std::pair{"/state/rulesets", "/state/rulesets/geoip-cn.srs"},
                                  std::pair{"/state//rulesets/", "/state/rulesets/geoip-cn.srs"},
                                  std::pair{"/state/./x/../rulesets", "/state/rulesets/geoip-cn.srs"},
                                  std::pair{"rulesets", "rulesets/geoip-cn.srs"}, std::pair{"", "geoip-cn.srs"}}) {
    const auto refs = routing::ruleSetRefs(list, dir);
    // An assertion and not an expectation, because the next line reads refs[0].
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0], (routing::EngineRuleSet{"geoip-cn", "local", "binary", path})) << dir;
  }
}

TEST(EngineConfigJSON, TextThatIsNotUTF8IsAnError) {
  pb::RoutingProfile profile = profileOf(R"({"mode": 2, "userRules": [{"match": {"processes": ["x"]}, "action": 1}]})");
  // The byte 0xff never occurs in UTF-8. It is put into the message after parsing, since the
  // profile's JSON text could not carry it.
  profile.mutable_user_rules(0)->mutable_match()->set_processes(0, "\xff");
  // Compiling sits outside the check on purpose: the bad text passes through it, and the error
  // belongs to writing the document out.
  const auto doc = routing::CompileEngine(profile, routing::BuiltinPacks(), deviceOptions());
  EXPECT_THROW(doc.JSON(), base::Error);
}

TEST(WorkerEgressFor, TheFirstOtherPeerWithAnEgress) {
  // The port is 32 bits wide in the message, so a peer can publish a number that is no valid port;
  // the table relies on that.
  const auto peer = [](const std::string& ref, const std::string& ip, std::uint32_t port) {
    pb::NetworkPeer p;
    p.set_node_ref(ref);
    p.set_overlay_ip(ip);
    p.set_egress_socks_port(port);
    return p;
  };
  struct Row {
    std::string name;
    std::vector<pb::NetworkPeer> peers;
    std::optional<std::string> want;  // "address port"
  };
  // The port 65536 + 1080 would become a plausible 1080 if it were cut to 16 bits, so the range
  // has to be checked before narrowing. With 65535 as the largest accepted port, the two rows pin
  // the limit.
  const Row rows[] = {
      {"no peers", {}, std::nullopt},
      {"only the device itself publishes a port", {peer("dev-1", "10.44.0.2", 1080)}, std::nullopt},
      {"the device is skipped, the worker found",
       {peer("dev-1", "10.44.0.2", 1080), peer("wk-1", "10.44.0.1", 1081)}, "10.44.0.1 1081"},
      {"a peer without a port is no egress", {peer("wk-1", "10.44.0.1", 0), peer("wk-2", "10.44.0.3", 1080)},
       "10.44.0.3 1080"},
      {"an overlay address that does not parse is skipped",
       {peer("wk-1", "10.44.0", 1080), peer("wk-2", "fd00::3", 1080)}, "fd00::3 1080"},
      {"a port above 65535 is no egress", {peer("wk-1", "10.44.0.1", 65536 + 1080)}, std::nullopt},
      {"the largest port is one", {peer("wk-1", "10.44.0.1", 65535)}, "10.44.0.1 65535"},
      {"the first in order wins", {peer("wk-2", "10.44.0.3", 2000), peer("wk-1", "10.44.0.1", 1000)},
       "10.44.0.3 2000"},
  };
  // Peers are added in the order the row lists them, which matters because the first one that fits
  // wins, whatever its name or address.
  for (const auto& row : rows) {
    pb::NetworkConfig cfg;
    for (const auto& p : row.peers) *cfg.add_peers() = p;
    // "dev-1" is the device itself in each row. Its own egress must not be chosen, or its traffic
    // would be sent back to itself.
    const auto got = routing::WorkerEgressFor(cfg, "dev-1");
    // Turned into text so that a mismatch prints readably and no result compares as an empty
    // optional.
    const std::optional<std::string> text =
        got ? std::optional(got->Addr.toString() + " " + std::to_string(got->Port)) : std::nullopt;
    EXPECT_EQ(text, row.want) << row.name;
  }
}

TEST(EngineModeFor, OnlyTUNTakeoverIsTUN) {
  EXPECT_EQ(routing::EngineModeFor(pb::TAKEOVER_MODE_TUN), routing::ModeTUN);
  // Off also maps to the system-proxy mode: EngineModeFor only tells TUN from the rest and doesn't
  // say whether traffic is captured at all.
  for (auto takeover : {pb::TAKEOVER_MODE_UNSPECIFIED, pb::TAKEOVER_MODE_SYSTEM_PROXY, pb::TAKEOVER_MODE_OFF}) {
    EXPECT_EQ(routing::EngineModeFor(takeover), routing::ModeSystemProxy);
  }
}

}  // namespace
