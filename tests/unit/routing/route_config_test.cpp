// The daemon's engine document from real state files: the profile read afresh, the shipped rule sets
// installed, the worker's egress found in the network configuration, and each reason for no document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "support/real_user.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/route_config.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

namespace pb = tarnwick::v1;
using Json = nlohmann::json;

// Feeds an in-memory network document, the device's identity and a temporary state folder to
// routing::compileRouteConfig and checks which of three outcomes follows: a document, an empty
// optional or an exception. A test picks its case by saving a profile, or none, and by altering
// the two-peer workspace. Documents are compared after JSON() has been parsed again, so key order
// and spacing do not matter, while refusals are judged by their text or, in one test, by code and
// hint. No engine is started here.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Port 0 stands for a peer that publishes no egress: with the worker at 0, compilation finds no
// endpoint.
pb::NetworkPeer peer(const std::string& ref, const std::string& ip, std::uint32_t egressPort) {
  pb::NetworkPeer p;
  p.set_node_ref(ref);
  p.set_overlay_ip(ip);
  p.set_egress_socks_port(egressPort);
  return p;
}

// The workspace as the device sees it: itself and one worker with a SOCKS egress.
pb::NetworkConfig workspace() {
  // Tests change the peers by position, index 0 for the device and 1 for the worker, so the order
  // in which they are added matters.
  pb::NetworkConfig cfg;
  cfg.set_version(3);
  cfg.set_subnet("10.44.0.0/24");
  *cfg.add_peers() = peer("dev-1", "10.44.0.2", 0);
  *cfg.add_peers() = peer("wk-1", "10.44.0.1", 1080);
  return cfg;
}

// WorkerID has to equal the first peer's node_ref: that is how the device's own entry is told from
// a worker's, and its egress port is not accepted as one.
account::Identity device() {
  account::Identity id;
  id.WorkerID = "dev-1";
  return id;
}

class RouteConfig : public ::testing::Test {
 protected:
  // A second call in the same test replaces the earlier profile.
  void writeProfile(const std::string& text) {
    base::makeDirs(state, 0700);
    base::writeFileInPlace(state + "/route-profile.json", text, 0600);
  }

  testsupport::TempDir tmp;
  // Built from tmp.path(), so tmp has to be declared first. The folder itself is not created here,
  // and a test that saves no profile starts without it.
  const std::string state = tmp.path() + "/state";
};

TEST_F(RouteConfig, WithoutAProfileTheDefaultsRunBehindTheSystemProxy) {
  const auto doc = routing::compileRouteConfig(workspace(), device(), state);
  ASSERT_TRUE(doc.has_value());
  const Json json = Json::parse(doc->JSON());
  // The whole array is compared, so a second inbound or an extra key would fail too.
  EXPECT_EQ(json["inbounds"], Json::parse(R"([{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1",
                                               "listen_port": 7890, "set_system_proxy": true}])"));
  EXPECT_EQ(json["outbounds"][1], Json::parse(R"({"type": "socks", "tag": "worker-egress", "server": "10.44.0.1",
                                                  "server_port": 1080})"));
  // The position counts: the workspace subnet has to be in the first rule, ahead of whatever the
  // profile adds.
  EXPECT_EQ(json["route"]["rules"][0]["ip_cidr"], Json::parse(R"(["10.44.0.0/24"])"));
  EXPECT_FALSE(json.contains("dns"));
  EXPECT_TRUE(exists(routing::rulesetDir(state) + "/geoip-cn.srs"));
  EXPECT_TRUE(exists(routing::rulesetDir(state) + "/geosite-cn.srs"));
  // Falling back to the defaults must not save them as if the user had chosen them.
  EXPECT_FALSE(exists(state + "/route-profile.json"));
}

TEST_F(RouteConfig, TheSavedProfileIsReadOnEveryCall) {
  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_TUN", "enabledPacks": ["china-split"]})");
  const Json tun = Json::parse(routing::compileRouteConfig(workspace(), device(), state)->JSON());
  EXPECT_EQ(tun["inbounds"][0]["type"], "tun");
  EXPECT_EQ(tun["route"]["rule_set"][0]["path"], routing::rulesetDir(state) + "/geoip-cn.srs");

  // The same arguments with new file contents: a profile kept from the first call would still give
  // a tun inbound here.
  writeProfile(R"({"mode": "ROUTING_MODE_GLOBAL"})");
  const Json global = Json::parse(routing::compileRouteConfig(workspace(), device(), state)->JSON());
  EXPECT_EQ(global["inbounds"][0]["type"], "mixed");
  EXPECT_EQ(global["route"]["final"], "worker-egress");
}

// TARNWICK_DOH_SERVER names the resolver of TUN mode's direct lookups, in the form the engine reads;
// anything but an address with an optional port stops compilation, and other modes do not read it.
TEST_F(RouteConfig, TheDoHServerSetting) {
  testsupport::EnvGuard env;
  // Compiles anew on each call, so it sees the variable as the loop has just set it.
  const auto directServer = [&] {
    const Json doc = Json::parse(routing::compileRouteConfig(workspace(), device(), state)->JSON());
    return doc["dns"]["servers"][0]["server"].get<std::string>();
  };
  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_TUN"})");
  struct Good {
    const char* given;  // null: unset
    const char* server;
  };
  // An empty value counts as unset. IPv6 comes out in its short lower-case form, 2001:DB8:0::1 as
  // 2001:db8::1, and keeps its brackets only together with a port.
  const Good good[] = {
      {nullptr, "1.1.1.1"},
      {"", "1.1.1.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"2001:DB8:0::1", "2001:db8::1"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[::1]:1", "[::1]:1"},
  };
  for (const auto& row : good) {
    env.set("TARNWICK_DOH_SERVER", row.given);
    EXPECT_EQ(directServer(), row.server) << (row.given ? row.given : "(unset)");
  }
  // Ports must be plain decimals from 1 to 65535, so 0, 65536, +53 and 053 all fail. Brackets are
  // for IPv6 with a port and nothing else, and host names, URLs, zone suffixes, the short form
  // 127.1 and a leading space are refused.
  for (const char* bad : {"dns.example", "dns.example:443", "https://1.1.1.1/dns-query", "127.0.0.1:", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1:+53", "127.0.0.1:053", "127.0.0.1:53x", "[127.0.0.1]:53",
                          "2001:db8::1:8443x", "[2001:db8::1]", "[2001:db8::1]:", "fe80::1%eth0", "[fe80::1%eth0]:443",
                          "127.1", " 127.0.0.1"}) {
    env.set("TARNWICK_DOH_SERVER", bad);
    try {
      routing::compileRouteConfig(workspace(), device(), state);
      ADD_FAILURE() << bad << " compiled";
    } catch (const base::Error& e) {
      // The setting is quoted back exactly as given, leading space included.
      EXPECT_EQ(std::string(e.what()),
                "TARNWICK_DOH_SERVER \"" + std::string(bad) +
                    "\" is not an IP address with an optional port (192.0.2.1, 192.0.2.1:8443 or [2001:db8::1]:8443)");
    }
  }
  // The system proxy has no DNS section, and a broken setting does not stand in its way.
  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})");
  // The variable still holds the last bad value of the loop, which is what makes this a test of a
  // broken setting.
  EXPECT_FALSE(Json::parse(routing::compileRouteConfig(workspace(), device(), state)->JSON()).contains("dns"));
}

TEST_F(RouteConfig, NoEngineWanted) {
  // Either field is enough to want no engine: the takeover in the first profile, the mode in the
  // second. Both show that enums may be given by number or by name.
  for (const std::string profile : {R"({"mode": 2, "takeover": "TAKEOVER_MODE_OFF"})",
                                    R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY", "takeover": 1})"}) {
    writeProfile(profile);
    // Nothing is checked or installed when nothing will run, not even the network configuration.
    pb::NetworkConfig broken;
    // This subnet would be refused if compilation got as far as reading it, so an empty result
    // shows that the profile is judged first.
    broken.set_subnet("nonsense");
    EXPECT_FALSE(routing::compileRouteConfig(broken, device(), state).has_value()) << profile;
    EXPECT_FALSE(exists(routing::rulesetDir(state))) << profile;
  }
}

TEST_F(RouteConfig, RefusesWithTheReason) {
  struct Row {
    std::string name;
    std::string profile;  // empty: no file
    std::function<void(pb::NetworkConfig&)> change;
    std::string error;  // a prefix when it ends in ": "
  };
  const auto asIs = [](pb::NetworkConfig&) {};
  // A port of 70000 counts as no egress; cut to 16 bits it would pass for 4464. The profile "{}"
  // is not the same as no file: a missing file gives the defaults, but a file without a mode is an
  // error.
  const Row rows[] = {
      {"an invalid subnet", "", [](pb::NetworkConfig& c) { c.set_subnet("10.44.0/24"); },
       "network document has an invalid subnet \"10.44.0/24\": "},
      {"a subnet that is an address", "", [](pb::NetworkConfig& c) { c.set_subnet("10.44.0.1"); },
       "network document has an invalid subnet \"10.44.0.1\": "},
      {"only the device publishes an egress port", "",
       [](pb::NetworkConfig& c) {
         c.mutable_peers(0)->set_egress_socks_port(1080);
         c.mutable_peers(1)->set_egress_socks_port(0);
       },
       "no worker in this workspace publishes an egress endpoint yet"},
      {"a worker whose port does not fit", "", [](pb::NetworkConfig& c) { c.mutable_peers(1)->set_egress_socks_port(70000); },
       "no worker in this workspace publishes an egress endpoint yet"},
      {"a hand-edited rule for the managed exit",
       R"({"mode": 2, "userRules": [{"match": {"domains": ["x.example"]}, "action": "ROUTE_ACTION_MANAGED_EXIT"}]})",
       asIs, "networkpolicy: a rule targets the managed exit but no exit endpoint is configured (exit entitlement is P3)"},
      {"an invalid profile", R"({"mode": 2, "enabledPacks": ["nope"]})", asIs,
       "networkpolicy: unknown scenario pack \"nope\""},
      {"a profile without a tier", "{}", asIs, "networkpolicy: routing mode is unspecified"},
      {"a malformed profile", R"({"mode": 2, "colour": "blue"})", asIs, "route profile is malformed: "},
  };
  // All rows share one state folder, so the profile of the row before is removed first. On the
  // first row there is nothing to remove, and the result of unlink is ignored.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink((state + "/route-profile.json").c_str());
    if (!row.profile.empty()) writeProfile(row.profile);
    pb::NetworkConfig cfg = workspace();
    row.change(cfg);
    try {
      routing::compileRouteConfig(cfg, device(), state);
      ADD_FAILURE() << "compiled";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (row.error.ends_with(": ")) {
        // The size check demands some detail after the prefix; a message that stops at the colon
        // fails.
        EXPECT_TRUE(text.starts_with(row.error) && text.size() > row.error.size()) << text;
      } else {
        EXPECT_EQ(text, row.error);
      }
    }
  }
}

TEST_F(RouteConfig, ARulesetFolderThatCannotBeMadeStopsCompilation) {
  base::makeDirs(state, 0700);
  // A plain file holds the name the folder needs. The state folder has to exist before it can be
  // put there.
  base::writeFileInPlace(routing::rulesetDir(state), "", 0600);
  try {
    routing::compileRouteConfig(workspace(), device(), state);
    ADD_FAILURE() << "compiled";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("networkpolicy: create ruleset dir: ")) << e.what();
  }
}

TEST_F(RouteConfig, AMalformedProfileIsTheUsersToFix) {
  writeProfile("{");
  try {
    routing::compileRouteConfig(workspace(), device(), state);
    ADD_FAILURE() << "compiled";
  } catch (const domain::Error& e) {
    // Only domain::Error carries a code and a hint; another exception type would escape the test
    // body and fail it.
    EXPECT_EQ(e.Code, domain::CodeUserError);
    EXPECT_EQ(e.Hint, "fix or delete " + state + "/route-profile.json");
  }
}

}  // namespace
