// `routing test` as a user runs it: which pack rule, user rule or tier default decides a name or an
// address with the shipped "cn" data, the refusal of anything that is not a host (with the host it
// holds), and the refusal to answer without the data a rule needs.
#include <filesystem>

#include "routing_fixture.hpp"

namespace {

class RouteTest : public routingcli::RoutingState {
 protected:
  std::string test(const std::string& destination) { return ok({"routing", "test", destination}); }
};

TEST_F(RouteTest, TheTierDefaultDecidesWhenNoRuleMatches) {
  EXPECT_EQ(test("Example.COM"), "Example.COM → direct\n  no rule matched; the smart tier sends it direct\n");
  ok({"routing", "global"});
  EXPECT_EQ(test("2001:db8::1"), "2001:db8::1 → worker\n  no rule matched; the global tier sends it worker\n");
}

TEST_F(RouteTest, ChinaSplitDecidesByGeoDataAndItsInvertedRule) {
  ok({"routing", "pack", "china-split", "on"});
  struct Row {
    const char* destination;
    const char* out;
  };
  const Row rows[] = {
      {"114.114.114.114", "114.114.114.114 → direct\n  matched pack china-split: geoip:cn\n"},
      {"8.8.8.8", "8.8.8.8 → worker\n  matched pack china-split: anything except geosite:cn\n"},
      {"baidu.com", "baidu.com → direct\n  matched pack china-split: geosite:cn\n"},
      {"WWW.Baidu.com", "WWW.Baidu.com → direct\n  matched pack china-split: geosite:cn\n"},
      {"example.com", "example.com → worker\n  matched pack china-split: anything except geosite:cn\n"},
      {"240e::1", "240e::1 → direct\n  matched pack china-split: geoip:cn\n"},
      {"fe80::1%eth0",
       "fe80::1%eth0 → direct\n  matched pack china-split: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "169.254.0.0/16, 224.0.0.0/4, ::1/128, fc00::/7, fe80::/10\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(test(row.destination), row.out);
  // The copy installed on first use is the shipped one.
  EXPECT_EQ(base::readFile(rulesets() + "/geoip-cn.srs").substr(0, 4), std::string("SRS\x01"));
}

TEST_F(RouteTest, CnDirectDecidesByGeositeThenByTheCnSuffix) {
  ok({"routing", "pack", "cn-direct", "on"});
  EXPECT_EQ(test("baidu.com"), "baidu.com → direct\n  matched pack cn-direct: geosite:cn\n");
  EXPECT_EQ(test("223.5.5.5"), "223.5.5.5 → direct\n  matched pack cn-direct: geoip:cn\n");
  EXPECT_EQ(test("github.com"), "github.com → direct\n  no rule matched; the smart tier sends it direct\n");

  // A .cn name that the shipped site list does not know reaches the pack's second rule.
  EXPECT_EQ(test("www.example.cn"), "www.example.cn → direct\n  matched pack cn-direct: *.cn\n");
}

TEST_F(RouteTest, UserRulesComeFirstAndThePacksOnlyOutsideTheDirectTier) {
  ok({"routing", "pack", "china-split", "on"});
  ok({"routing", "rule", "add", "--suffix", "example.com", "--via", "direct"});
  EXPECT_EQ(test("www.example.com"), "www.example.com → direct\n  matched your rule [0]: *.example.com\n");
  EXPECT_EQ(test("notexample.com"), "notexample.com → worker\n  matched pack china-split: anything except geosite:cn\n");

  // Only port 443 is asked about.
  writeProfile(R"({"mode": "ROUTING_MODE_DIRECT", "enabledPacks": ["china-split"],
    "userRules": [{"action": "ROUTE_ACTION_BLOCK", "match": {"ports": [80]}},
                  {"action": "ROUTE_ACTION_WORKER_EGRESS", "match": {"domains": ["b.example"], "ports": [443]}}]})");
  EXPECT_EQ(test("a.example"), "a.example → direct\n  no rule matched; the direct tier sends it direct\n");
  EXPECT_EQ(test("b.example"), "b.example → worker\n  matched your rule [1]: b.example\n");
  EXPECT_EQ(test("8.8.8.8"), "8.8.8.8 → direct\n  no rule matched; the direct tier sends it direct\n");
}

TEST_F(RouteTest, HostFormsAreAnsweredAsTheHostTheyName) {
  ok({"routing", "pack", "china-split", "on"});
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Row {
    std::string destination;
    std::string out;
  };
  const Row rows[] = {
      // Without the trailing dot dropped the name would miss the site list and go to the worker.
      {"baidu.com.", "baidu.com → direct\n  matched pack china-split: geosite:cn\n"},
      {"WWW.Baidu.com.", "WWW.Baidu.com → direct\n  matched pack china-split: geosite:cn\n"},
      {"114.114.114.114.", "114.114.114.114 → direct\n  matched pack china-split: geoip:cn\n"},
      // In brackets an IPv6 address is still an address, not a name.
      {"[240e::1]", "240e::1 → direct\n  matched pack china-split: geoip:cn\n"},
      {"_dmarc.example.com", "_dmarc.example.com → worker\n  matched pack china-split: anything except geosite:cn\n"},
      {"localhost", "localhost → worker\n  matched pack china-split: anything except geosite:cn\n"},
      {"9gag.com", "9gag.com → worker\n  matched pack china-split: anything except geosite:cn\n"},
      {name253, name253 + " → worker\n  matched pack china-split: anything except geosite:cn\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(test(row.destination), row.out) << row.destination;
}

// Every spelling of an address is answered for that address, as the engine routes and dials it: a mapped
// IPv6 address and the forms resolvers read ("127.1", octal, hexadecimal, one number) meet the rule on
// the IPv4 address; the unspecified address, which reaches this machine, is blocked whatever the rules.
TEST_F(RouteTest, EverySpellingOfAnAddressIsThatAddress) {
  writeProfile(R"({"mode": "ROUTING_MODE_SMART",
    "userRules": [{"action": "ROUTE_ACTION_BLOCK", "match": {"cidrs": ["127.0.0.0/8"]}}]})");
  const std::string rule = "  matched your rule [0]: 127.0.0.0/8\n";
  const std::string unspecified =
      "  the unspecified address names no host: a connection to it reaches this machine itself, so it is refused "
      "whatever the rules say\n";
  struct Row {
    std::string destination;
    std::string out;
  };
  const Row rows[] = {
      {"127.0.0.2", "127.0.0.2 → blocked\n" + rule},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.2 → blocked\n  ::ffff:127.0.0.2 is the address 127.0.0.2\n" + rule},
      {"::FFFF:7f00:2", "::FFFF:7f00:2 → blocked\n  ::FFFF:7f00:2 is the address 127.0.0.2\n" + rule},
      {"[0:0:0:0:0:ffff:7f00:2]", "0:0:0:0:0:ffff:7f00:2 → blocked\n  0:0:0:0:0:ffff:7f00:2 is the address 127.0.0.2\n" + rule},
      {"127.000.000.002", "127.000.000.002 → blocked\n  127.000.000.002 is the address 127.0.0.2\n" + rule},
      {"127.0.0.02", "127.0.0.02 → blocked\n  127.0.0.02 is the address 127.0.0.2\n" + rule},
      {"2130706434", "2130706434 → blocked\n  2130706434 is the address 127.0.0.2\n" + rule},
      {"0x7f.1", "0x7f.1 → blocked\n  0x7f.1 is the address 127.0.0.1\n" + rule},
      {"127.1.", "127.1 → blocked\n  127.1 is the address 127.0.0.1\n" + rule},
      {"0.0.0.0", "0.0.0.0 → blocked\n" + unspecified},
      {"::", ":: → blocked\n" + unspecified},
      {"[::]", ":: → blocked\n" + unspecified},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0 → blocked\n  ::ffff:0.0.0.0 is the address 0.0.0.0\n" + unspecified},
      {"0", "0 → blocked\n  0 is the address 0.0.0.0\n" + unspecified},
      // Outside the rule, spelt either way.
      {"128.0.0.1", "128.0.0.1 → direct\n  no rule matched; the smart tier sends it direct\n"},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.8 → direct\n  ::ffff:8.8.8.8 is the address 8.8.8.8\n  no rule matched; the smart tier sends it direct\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(test(row.destination), row.out) << row.destination;
}

TEST_F(RouteTest, AnythingButAHostIsRefusedWithTheHostItHolds) {
  const std::string tryHost = " is not a host name or an IP address (try `tarnwick routing test ";
  const std::string noHost =
      " is not a host name or an IP address (give a host name such as example.com, or an IP address)\n";
  const std::string label64(64, 'a');
  const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(62, 'b');
  struct Row {
    std::string destination;
    std::string err;
  };
  const Row rows[] = {
      {"http://baidu.com", "tarnwick: \"http://baidu.com\"" + tryHost + "baidu.com`)\n"},
      {"https://user@WWW.Baidu.com.:8443/s?wd=x#top",
       "tarnwick: \"https://user@WWW.Baidu.com.:8443/s?wd=x#top\"" + tryHost + "WWW.Baidu.com`)\n"},
      {"baidu.com/search", "tarnwick: \"baidu.com/search\"" + tryHost + "baidu.com`)\n"},
      {"baidu.com:443", "tarnwick: \"baidu.com:443\"" + tryHost + "baidu.com`)\n"},
      {"114.114.114.114:53", "tarnwick: \"114.114.114.114:53\"" + tryHost + "114.114.114.114`)\n"},
      {"[240e::1]:443", "tarnwick: \"[240e::1]:443\"" + tryHost + "240e::1`)\n"},
      {"http://[240e::1]/", "tarnwick: \"http://[240e::1]/\"" + tryHost + "240e::1`)\n"},
      {"1.2.3.256", "tarnwick: \"1.2.3.256\"" + noHost},
      {"10.1.1.1.1", "tarnwick: \"10.1.1.1.1\"" + noHost},
      {"[baidu.com]", "tarnwick: \"[baidu.com]\"" + noHost},
      {"*.baidu.com", "tarnwick: \"*.baidu.com\"" + noHost},
      {"baidu..com", "tarnwick: \"baidu..com\"" + noHost},
      {".baidu.com", "tarnwick: \".baidu.com\"" + noHost},
      {"baidu com", "tarnwick: \"baidu com\"" + noHost},
      {".", "tarnwick: \".\"" + noHost},
      {"", "tarnwick: \"\"" + noHost},
      {label64 + ".com", "tarnwick: \"" + label64 + ".com\"" + noHost},
      {name254, "tarnwick: \"" + name254 + "\"" + noHost},
      {"例子.cn",
       "tarnwick: \"例子.cn\" is not a host name or an IP address (write an international name in its ASCII form, "
       "xn--…)\n"},
  };
  for (const auto& row : rows) {
    const auto r = run({"routing", "test", row.destination});
    EXPECT_EQ(r.status, 2) << row.destination;
    EXPECT_EQ(r.err, row.err) << row.destination;
    EXPECT_EQ(r.out, "") << row.destination;
  }
  // Refused before the state folder is looked at: nothing was installed there.
  EXPECT_FALSE(std::filesystem::exists(state()));
}

TEST_F(RouteTest, MissingOrDamagedRuleSetDataRefusesAnAnswer) {
  const std::string hint =
      " (those rules decide where traffic goes, and without the data the answer could be exactly backwards; the packs "
      "that need them cannot be enabled either)\n";
  // A hand-edited rule names data nobody has placed; the refusal stands even where an earlier rule decides.
  writeProfile(R"({"mode": 2, "userRules": [
    {"action": 1, "match": {"domains": ["a.example"]}},
    {"action": 3, "match": {"geosites": ["netflix"], "geoips": ["netflix"]}}]})");
  auto r = run({"routing", "test", "a.example"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "tarnwick: cannot answer accurately: this device has no rule-set data for geoip:netflix, geosite:netflix" + hint);
  EXPECT_EQ(r.out, "");

  // A damaged copy is never repaired by installation; it is named, with the way back.
  writeProfile(R"({"mode": 2, "enabledPacks": ["cn-direct"]})");
  base::makeDirs(rulesets(), 0755);
  base::writeFileInPlace(rulesets() + "/geosite-cn.srs", "SRS\x01garbage", 0644);
  r = run({"routing", "test", "baidu.com"});
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(r.err.starts_with("tarnwick: rule-set file " + rulesets() + "/geosite-cn.srs is damaged or unreadable: ruleset: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" (delete it: the shipped copy is put back on next use)\n")) << r.err;
  EXPECT_EQ(base::readFile(rulesets() + "/geosite-cn.srs"), "SRS\x01garbage");

  // A rule-set folder that cannot be read or created leaves no data at all.
  ::unlink((rulesets() + "/geosite-cn.srs").c_str());
  ::unlink((rulesets() + "/geoip-cn.srs").c_str());
  ::rmdir(rulesets().c_str());
  base::writeFileInPlace(rulesets(), "not a folder", 0644);
  r = run({"routing", "test", "baidu.com"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "tarnwick: cannot answer accurately: this device has no rule-set data for geoip:cn, geosite:cn" + hint);
  EXPECT_NE(ok({"routing"}).find("  on   cn-direct  国内站点直连\n"), std::string::npos);
}

}  // namespace
