// The engine document reader: what it accepts comes back as values, and every refusal names the key and
// the record it found wrong.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.hpp"
#include "platform/proxy/document/engine_options.hpp"

namespace proxy {
namespace {

// A document as the device compiles it for the local proxy, with the china-split rules.
const char* Document = R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 7890, "set_system_proxy": true}],
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "socks", "tag": "worker-egress", "server": "10.88.0.1", "server_port": 1080}
  ],
  "route": {
    "rules": [
      {"ip_cidr": ["10.88.0.0/24"], "outbound": "direct"},
      {"rule_set": ["geosite-cn"], "outbound": "direct"},
      {"rule_set": ["geosite-cn"], "invert": true, "outbound": "worker-egress"},
      {"domain": ["Example.COM."], "domain_suffix": [".test"], "process_name": ["curl"], "network": ["tcp"],
       "port": [443, 80], "ip_cidr": ["192.0.2.1"], "action": "reject"}
    ],
    "rule_set": [{"tag": "geosite-cn", "type": "local", "format": "binary", "path": "/r/geosite-cn.srs"}],
    "final": "direct",
    "auto_detect_interface": true
  }
})";

// Covers what the reader adds or changes on the way in as well as plain values: names are
// normalised, a bare address becomes a prefix and a missing action is filled in.
TEST(EngineOptions, ReadsTheDeviceDocument) {
  const auto o = parseEngineOptions(Document);
  EXPECT_EQ(o->logLevel, LogLevel::Warn);
  // The document has no "dns" key, and leaving it out is accepted.
  EXPECT_FALSE(o->hasDns);
  // Fatal, like the other size checks here, because the elements are indexed right after.
  ASSERT_EQ(o->inbounds.size(), 1u);
  EXPECT_EQ(o->inbounds[0].type, "mixed");
  EXPECT_EQ(o->inbounds[0].listen.toString(), "127.0.0.1");
  EXPECT_EQ(o->inbounds[0].listenPort, 7890);
  EXPECT_TRUE(o->inbounds[0].setSystemProxy);
  ASSERT_EQ(o->outbounds.size(), 2u);
  EXPECT_EQ(o->outbounds[1].server.toString(), "10.88.0.1");
  EXPECT_EQ(o->outbounds[1].serverPort, 1080);
  ASSERT_EQ(o->route.rules.size(), 4u);
  // The rule gives only an outbound. Its action is then "route", so code that reads the rules need
  // not handle an empty action.
  EXPECT_EQ(o->route.rules[0].action, "route");
  EXPECT_TRUE(o->route.rules[2].invert);
  // A reference into the options, valid as long as `o` holds them. This rule sets the most
  // matchers at once, and its domain, suffix, address and ports are checked below.
  const auto& last = o->route.rules[3];
  // "Example.COM." comes back in lower case and without its final dot. The domain matcher compares
  // names as given, so the reader is where the spelling is evened out.
  EXPECT_EQ(last.domain, std::vector<std::string>{"example.com"});
  // The leading dot of ".test" is dropped, so both ways of writing a suffix give the same value.
  EXPECT_EQ(last.domainSuffix, std::vector<std::string>{"test"});
  // An address without a length becomes the prefix of that one address, /32 for IPv4.
  EXPECT_EQ(last.ipCidr.at(0).toString(), "192.0.2.1/32");
  // The ports keep the order of the document and are not sorted.
  EXPECT_EQ(last.port, (std::vector<uint16_t>{443, 80}));
  EXPECT_EQ(last.action, "reject");
  EXPECT_EQ(o->route.final, "direct");
  EXPECT_TRUE(o->route.autoDetectInterface);
}

// A tun inbound takes keys that a mixed one refuses: interface_name is read here and is an unknown
// key for "mixed" in the refusals below. This document also has the rules without an outbound,
// "sniff" and "hijack-dns".
TEST(EngineOptions, ReadsTheTunDocument) {
  const auto o = parseEngineOptions(R"({
    "log": {"level": "warn"},
    "dns": {
      "servers": [
        {"type": "https", "tag": "dns-direct", "server": "1.1.1.1", "detour": "direct"},
        {"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}
      ],
      "rules": [{"domain_suffix": ["local", "lan"], "server": "dns-direct"},
                {"domain": ["a.test"], "rule_set": ["geosite-cn"], "invert": true, "server": "dns-fakeip"}],
      "final": "dns-direct"
    },
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "tarnwick-tun", "address": ["172.19.0.1/30"],
                  "auto_route": true, "strict_route": true, "route_exclude_address": ["10.88.0.0/24"]}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}],
              "rule_set": [{"tag": "geosite-cn", "type": "local", "format": "binary", "path": "/r/geosite-cn.srs"}],
              "final": "direct", "auto_detect_interface": true}
  })");
  EXPECT_TRUE(o->hasDns);
  // inet4_range belongs to the fake-IP server, the second in the list. The https server before it
  // has an address and a detour instead.
  EXPECT_EQ(o->dns.servers[1].inet4Range.toString(), "198.18.0.0/15");
  // This rule combines a domain, a rule set and invert. Its server and its rule set are given by
  // tags that the document defines.
  EXPECT_EQ(o->dns.rules[1].server, "dns-fakeip");
  EXPECT_EQ(o->inbounds[0].interfaceName, "tarnwick-tun");
  EXPECT_TRUE(o->inbounds[0].strictRoute);
  EXPECT_EQ(o->route.rules[1].protocol, "dns");
}

// Each row replaces one piece of a valid document and expects the parse to fail with exactly this text.
TEST(EngineOptions, RefusesWithWhereAndWhat) {
  // `in`, `out` and `okRoute` are the valid pieces. A row swaps one of them for a faulty one, so
  // the error can only come from the piece under test.
  const std::string in = R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 7890})";
  const std::string out = R"([{"type": "direct", "tag": "direct"}])";
  // The pieces are joined as text. `inbound` is a single object that gets its brackets here, while
  // `outbounds` must bring its own and `route` is a whole object.
  auto doc = [](const std::string& inbound, const std::string& outbounds, const std::string& route) {
    return R"({"inbounds": [)" + inbound + R"(], "outbounds": )" + outbounds + R"(, "route": )" + route + "}";
  };
  struct Case {
    // The whole text to parse. Rows about the top level, "dns" or "log" write it out themselves,
    // since doc() has no place for those keys.
    std::string document;
    // The start of the expected error. It names the place first, as in "inbounds[0].listen_port:
    // ", with list positions counted from 0. An unknown or missing key is reported against its
    // record, a bad value against the key itself.
    std::string message;
  };
  const std::string okRoute = R"({"final": "direct"})";
  // Some rows hold more than one fault, so they also fix the order of the checks. The document
  // with "extra" has no outbounds either, yet the unknown key is reported. The "socks" inbound
  // lacks its listen keys, yet its type is reported. Port 0 and port 65536 get different messages:
  // the first is within the range of the number but is no port, the second is out of range.
  const Case cases[] = {
      {"[]", "want an object, not a list"},
      {"{", "not a JSON document: "},
      {R"({"inbounds": [], "outbounds": [], "extra": 1})", "unknown key \"extra\""},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 1, "foo": 1})", out, okRoute),
       "inbounds[0]: unknown key \"foo\""},
      {doc(R"({"type": "socks", "tag": "in"})", out, okRoute), "inbounds[0].type: unknown inbound type \"socks\""},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "0.0.0.0", "listen_port": 1})", out, okRoute),
       "inbounds[0].listen: only 127.0.0.1 or ::1 may be listened on, not \"0.0.0.0\": the proxy takes no credentials"},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0})", out, okRoute),
       "inbounds[0].listen_port: port 0 is not a port"},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 65536})", out, okRoute),
       "inbounds[0].listen_port: 65536 is out of range (0 to 65535)"},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": "80"})", out, okRoute),
       "inbounds[0].listen_port: want a whole number from 0 to 65535, not text"},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1"})", out, okRoute),
       "inbounds[0]: missing key \"listen_port\""},
      {doc(R"({"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 1, "interface_name": "x"})", out,
           okRoute),
       "inbounds[0]: unknown key \"interface_name\""},
      {doc(in, R"([{"type": "direct", "tag": "direct", "server": "1.2.3.4"}])", okRoute),
       "outbounds[0]: unknown key \"server\""},
      {doc(in, R"([{"type": "socks", "tag": "s", "server": "host.test", "server_port": 1}])", okRoute),
       "outbounds[0].server: not an IP address: \"host.test\""},
      {doc(in, R"([{"type": "http", "tag": "h"}])", okRoute), "outbounds[0].type: unknown outbound type \"http\""},
      {doc(in, R"([{"type": "direct", "tag": "d"}, {"type": "direct", "tag": "d"}])", okRoute),
       "outbounds[1]: tag \"d\" is used twice"},
      {doc(in, "[]", okRoute), "outbounds: at least one outbound is needed"},
      {doc(in, out, R"({"final": "worker-egress"})"), "route.final: no outbound has the tag \"worker-egress\""},
      {doc(in, out, R"({"rules": [{"domain": ["a.test"], "outbound": "proxy"}]})"),
       "route.rules[0].outbound: no outbound has the tag \"proxy\""},
      {doc(in, out, R"({"rules": [{"rule_set": ["geoip-cn"], "outbound": "direct"}]})"),
       "route.rules[0].rule_set[0]: no rule set has the tag \"geoip-cn\""},
      {doc(in, out, R"({"rules": [{"ip_cidr": ["10.0.0.0/33"], "outbound": "direct"}]})"),
       "route.rules[0].ip_cidr[0]: bad prefix \"10.0.0.0/33\": "},
      {doc(in, out, R"({"rules": [{"port": [0], "outbound": "direct"}]})"), "route.rules[0].port[0]: port 0 is not a port"},
      {doc(in, out, R"({"rules": [{"network": ["icmp"], "outbound": "direct"}]})"),
       "route.rules[0].network[0]: want \"tcp\" or \"udp\", not \"icmp\""},
      {doc(in, out, R"({"rules": [{"domain": ["a.test"]}]})"), "route.rules[0]: a rule needs an outbound or an action"},
      {doc(in, out, R"({"rules": [{"domain": ["a.test"], "action": "reject", "outbound": "direct"}]})"),
       "route.rules[0].outbound: action \"reject\" takes no outbound"},
      {doc(in, out, R"({"rules": [{"domain": ["a.test"], "action": "drop"}]})"),
       "route.rules[0].action: unknown action \"drop\""},
      {doc(in, out, R"({"rules": [{"domain": [""], "outbound": "direct"}]})"), "route.rules[0].domain[0]: empty name"},
      {doc(in, out, R"({"rules": [{"invert": "yes", "outbound": "direct"}]})"),
       "route.rules[0].invert: want a boolean, not text"},
      {doc(in, out, R"({"rule_set": [{"tag": "x", "type": "remote", "format": "binary", "path": "/x"}]})"),
       "route.rule_set[0].type: unknown rule-set type \"remote\" (want \"local\")"},
      {doc(in, out, R"({"rule_set": [{"tag": "x", "type": "local", "format": "binary"}]})"),
       "route.rule_set[0]: missing key \"path\""},
      {R"({"dns": {"servers": [{"type": "udp", "tag": "u"}]}, "inbounds": [)" + in + R"(], "outbounds": )" + out + "}",
       "dns.servers[0].type: unknown DNS server type \"udp\""},
      {R"({"dns": {"servers": [], "final": "dns-direct"}, "inbounds": [)" + in + R"(], "outbounds": )" + out + "}",
       "dns.final: no DNS server has the tag \"dns-direct\""},
      {R"({"log": {"level": "loud"}, "inbounds": [)" + in + R"(], "outbounds": )" + out + "}",
       "log.level: unknown level \"loud\""},
  };
  for (const auto& c : cases) {
    try {
      // The result is dropped, as only the exception matters.
      parseEngineOptions(c.document);
      // Reached only when the document was accepted. It does not end the test, so the remaining
      // rows still run, and the document is printed because rows have no name. An exception of a
      // type other than base::Error is not caught and ends the test.
      ADD_FAILURE() << "accepted: " << c.document;
    } catch (const base::Error& err) {
      EXPECT_EQ(std::string(err.what()).substr(0, c.message.size()), c.message) << c.document;
    }
  }
}

}  // namespace
}  // namespace proxy
