// Validation, compilation and the text form of the WireGuard configuration, as tables of
// configurations that break one rule each.
#include <gtest/gtest.h>

#include <functional>

#include "tarnwick/tunnel/wg_config.hpp"

namespace {

namespace pb = tarnwick::v1;

std::string key(char fill) { return std::string(32, fill); }

pb::NetworkPeer peer(const std::string& ref, char keyFill, const std::string& ip) {
  pb::NetworkPeer p;
  p.set_node_ref(ref);
  p.set_wg_public_key(key(keyFill));
  p.set_overlay_ip(ip);
  return p;
}

pb::Endpoint direct(const std::string& host, std::uint32_t port, int priority = 0) {
  pb::Endpoint e;
  e.set_host(host);
  e.set_port(port);
  e.set_transport(pb::TRANSPORT_WG_UDP);
  e.set_priority(priority);
  return e;
}

pb::NetworkConfig sample() {
  pb::NetworkConfig c;
  c.set_workspace_id("ws-1");
  c.set_version(7);
  c.set_subnet("10.64.1.0/24");
  *c.add_peers() = peer("wk-b", 'b', "10.64.1.1");
  *c.add_peers() = peer("dv-self", 's', "10.64.1.5");
  *c.add_peers() = peer("wk-a", 'a', "10.64.1.2");
  return c;
}

std::string validationError(const pb::NetworkConfig* c) {
  try {
    tunnel::Validate(c);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Validate, ReportsTheFirstBrokenRule) {
  struct Row {
    const char* name;
    std::function<void(pb::NetworkConfig&)> mutate;
    std::string want;
  };
  const Row rows[] = {
      {"valid", [](pb::NetworkConfig&) {}, ""},
      {"no peers", [](pb::NetworkConfig& c) { c.clear_peers(); }, ""},
      {"empty workspace beats everything",
       [](pb::NetworkConfig& c) {
         c.clear_workspace_id();
         c.set_subnet("bogus");
       },
       "networkpolicy: workspace_id is empty"},
      {"unparsable subnet", [](pb::NetworkConfig& c) { c.set_subnet("10.64.1.0/33"); },
       "networkpolicy: invalid subnet \"10.64.1.0/33\": "},
      {"/25", [](pb::NetworkConfig& c) { c.set_subnet("10.64.3.0/25"); },
       "networkpolicy: subnet 10.64.3.0/25 must be an IPv4 /24"},
      {"host bits tolerated", [](pb::NetworkConfig& c) { c.set_subnet("10.64.1.7/24"); }, ""},
      {"IPv6 subnet", [](pb::NetworkConfig& c) { c.set_subnet("fd00::/24"); },
       "networkpolicy: subnet fd00::/24 must be an IPv4 /24"},
      {"empty node_ref", [](pb::NetworkConfig& c) { c.mutable_peers(1)->clear_node_ref(); },
       "networkpolicy: peer with empty node_ref"},
      {"duplicate", [](pb::NetworkConfig& c) { c.mutable_peers(2)->set_node_ref("wk-b"); },
       "networkpolicy: duplicate peer wk-b"},
      {"short key", [](pb::NetworkConfig& c) { c.mutable_peers(1)->set_wg_public_key(std::string(31, 'x')); },
       "networkpolicy: peer dv-self has a 31-byte wg key, want 32"},
      {"shared key, earlier first", [](pb::NetworkConfig& c) { c.mutable_peers(2)->set_wg_public_key(key('b')); },
       "networkpolicy: peers wk-b and wk-a share a wg public key"},
      {"bad overlay", [](pb::NetworkConfig& c) { c.mutable_peers(0)->set_overlay_ip("10.64.1"); },
       "networkpolicy: peer wk-b has invalid overlay_ip \"10.64.1\": "},
      {"outside", [](pb::NetworkConfig& c) { c.mutable_peers(0)->set_overlay_ip("10.64.2.1"); },
       "networkpolicy: peer wk-b address 10.64.2.1 is outside subnet 10.64.1.0/24"},
      {"IPv6 never inside", [](pb::NetworkConfig& c) { c.mutable_peers(0)->set_overlay_ip("fd00::1"); },
       "networkpolicy: peer wk-b address fd00::1 is outside subnet 10.64.1.0/24"},
      {"shared address", [](pb::NetworkConfig& c) { c.mutable_peers(2)->set_overlay_ip("10.64.1.1"); },
       "networkpolicy: peers wk-b and wk-a share address 10.64.1.1"},
      {"relay without route",
       [](pb::NetworkConfig& c) { c.mutable_peers(0)->add_endpoints()->set_via_edge("edge-1"); },
       "networkpolicy: peer wk-b relay endpoint via edge-1 has no relay_route_id"},
      {"relay with route, no host or port",
       [](pb::NetworkConfig& c) {
         auto* e = c.mutable_peers(0)->add_endpoints();
         e->set_via_edge("edge-1");
         e->set_relay_route_id("r1");
       },
       ""},
      {"no host", [](pb::NetworkConfig& c) { *c.mutable_peers(0)->add_endpoints() = direct("", 51820); },
       "networkpolicy: peer wk-b has a direct endpoint with no host"},
      {"port before transport",
       [](pb::NetworkConfig& c) {
         auto* e = c.mutable_peers(0)->add_endpoints();
         *e = direct("h", 70000);
         e->set_transport(pb::TRANSPORT_UNSPECIFIED);
       },
       "networkpolicy: peer wk-b endpoint has invalid port 70000"},
      {"port 0", [](pb::NetworkConfig& c) { *c.mutable_peers(0)->add_endpoints() = direct("h", 0); },
       "networkpolicy: peer wk-b endpoint has invalid port 0"},
      {"transport",
       [](pb::NetworkConfig& c) {
         auto* e = c.mutable_peers(0)->add_endpoints();
         *e = direct("h", 1);
         e->set_transport(pb::TRANSPORT_UNSPECIFIED);
       },
       "networkpolicy: peer wk-b direct endpoint uses transport TRANSPORT_UNSPECIFIED; P1 direct is always WG_UDP"},
  };
  for (const Row& row : rows) {
    pb::NetworkConfig c = sample();
    row.mutate(c);
    const std::string got = validationError(&c);
    if (row.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.want) && got.size() > row.want.size()) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.want) << row.name;
    }
  }
  EXPECT_EQ(validationError(nullptr), "networkpolicy: workspace_id is empty");
}

TEST(CompileWireGuard, BuildsTheViewOfOneMember) {
  pb::NetworkConfig c = sample();
  auto* a = c.mutable_peers(2);
  a->add_allowed_ips("10.64.1.2/32");  // its own host prefix: kept once
  a->add_allowed_ips("192.168.9.7/24");  // host bits as written
  a->add_allowed_ips("192.168.9.7/24");  // other duplicates stay
  a->set_persistent_keepalive(10);
  *a->add_endpoints() = direct("a.example", 5, 5);
  *a->add_endpoints() = direct("10.0.0.1", 1, 1);
  *a->add_endpoints() = direct("10.0.0.2", 2, 1);
  auto* relay = a->add_endpoints();
  relay->set_via_edge("edge");
  relay->set_relay_route_id("r");
  auto* b = c.mutable_peers(0);
  b->add_endpoints()->CopyFrom(*relay);
  *c.mutable_peers(1)->add_endpoints() = direct("self.example", 51999);

  const tunnel::WGConfig cfg = tunnel::CompileWireGuard(&c, "dv-self", key('k'));
  ASSERT_EQ(cfg.Peers.size(), 2u);
  EXPECT_EQ(cfg.Interface.ListenPort, 51999);
  EXPECT_EQ(cfg.Peers[0].NodeRef, "wk-a");
  EXPECT_EQ(cfg.Peers[0].Endpoints, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2", "a.example:5"}));
  EXPECT_EQ(cfg.Peers[0].EndpointAt(3), "10.0.0.1:1");
  EXPECT_EQ(cfg.Peers[0].EndpointAt(4), "10.0.0.2:2");
  EXPECT_EQ(cfg.Peers[1].Endpoints, std::vector<std::string>{});
  EXPECT_EQ(cfg.Peers[1].EndpointAt(3), "");

  EXPECT_EQ(cfg.String(),
            "[Interface]\n"
            "PrivateKey = a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\n"
            "Address = 10.64.1.5/32\n"
            "ListenPort = 51999\n"
            "\n"
            "[Peer]\n"
            "# wk-a\n"
            "PublicKey = YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=\n"
            "AllowedIPs = 10.64.1.2/32, 192.168.9.7/24, 192.168.9.7/24\n"
            "Endpoint = 10.0.0.1:1\n"
            "PersistentKeepalive = 10\n"
            "\n"
            "[Peer]\n"
            "# wk-b\n"
            "PublicKey = YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=\n"
            "AllowedIPs = 10.64.1.1/32\n"
            "PersistentKeepalive = 25\n");
}

TEST(CompileWireGuard, Failures) {
  pb::NetworkConfig c = sample();
  auto failure = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure([&] { tunnel::CompileWireGuard(&c, "dv-other", key('k')); }),
            "networkpolicy: node dv-other is not a member of workspace ws-1 config");
  EXPECT_EQ(failure([&] { tunnel::CompileWireGuard(&c, "dv-self", std::string(31, 'k')); }),
            "networkpolicy: private key is 31 bytes, want 32");
  c.mutable_peers(0)->add_allowed_ips("10.1.2.0/99");
  EXPECT_TRUE(failure([&] { tunnel::CompileWireGuard(&c, "dv-self", key('k')); })
                  .starts_with("networkpolicy: peer wk-b has invalid allowed_ip \"10.1.2.0/99\": "));

  pb::NetworkConfig alone;
  alone.set_workspace_id("ws");
  alone.set_subnet("10.0.0.0/24");
  *alone.add_peers() = peer("me", 'm', "10.0.0.9");
  const auto cfg = tunnel::CompileWireGuard(&alone, "me", key('k'));
  EXPECT_TRUE(cfg.Peers.empty());
  EXPECT_EQ(cfg.Interface.ListenPort, 0);
  EXPECT_EQ(cfg.String(), "[Interface]\nPrivateKey = a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\nAddress = 10.0.0.9/32\n");
}

}  // namespace
