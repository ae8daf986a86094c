// The engine's router against the device's own explanation of where a destination goes: profiles with
// the china-split pack and user rules of every kind are compiled into the engine's document as the
// daemon compiles them, and for every destination of a grid (names and addresses, with and without a
// process, both networks, several ports) the router's choice is the action the evaluator gives. Then the
// spellings of an address, which both must read as the same address.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"
#include "platform/proxy/protocol/host_name.hpp"
#include "tarnwick/routing/destination.hpp"
#include "tarnwick/routing/engine_config.hpp"
#include "tarnwick/routing/evaluate.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/policy.hpp"

namespace {

namespace pb = tarnwick::v1;

const std::string Rulesets = TW_RULESETS_DIR;

pb::RouteRule rule(pb::RouteAction action, const std::function<void(pb::RouteMatch&)>& fill) {
  pb::RouteRule r;
  r.set_action(action);
  fill(*r.mutable_match());
  return r;
}

std::vector<pb::RoutingProfile> profiles() {
  pb::RoutingProfile plain;
  plain.set_mode(pb::ROUTING_MODE_SMART);
  plain.add_enabled_packs("china-split");
  *plain.add_user_rules() = rule(pb::ROUTE_ACTION_BLOCK, [](auto& m) { m.add_domains("blocked.test"); });
  *plain.add_user_rules() = rule(pb::ROUTE_ACTION_WORKER_EGRESS, [](auto& m) {
    m.add_domain_suffixes("proxy.test");
    m.add_processes("curl");
  });
  *plain.add_user_rules() = rule(pb::ROUTE_ACTION_DIRECT, [](auto& m) {
    m.add_cidrs("203.0.113.0/24");
    m.add_protocols("udp");
  });
  *plain.add_user_rules() = rule(pb::ROUTE_ACTION_BLOCK, [](auto& m) { m.add_ports(25); });
  *plain.add_user_rules() = rule(pb::ROUTE_ACTION_WORKER_EGRESS, [](auto& m) {
    m.add_cidrs("2001:db8::1");
    m.add_geoips("cn");
  });
  // An inverted rule first takes everything that is not its own match.
  pb::RoutingProfile inverted = plain;
  *inverted.mutable_user_rules()->Add() = rule(pb::ROUTE_ACTION_DIRECT, [](auto& m) {
    m.add_domain_suffixes("proxy.test");
    m.add_ports(8443);
    m.set_invert(true);
  });
  std::rotate(inverted.mutable_user_rules()->rbegin(), inverted.mutable_user_rules()->rbegin() + 1,
              inverted.mutable_user_rules()->rend());
  pb::RoutingProfile global = plain;
  global.set_mode(pb::ROUTING_MODE_GLOBAL);
  return {plain, inverted, global};
}

std::string outboundFor(pb::RouteAction action) {
  switch (action) {
    case pb::ROUTE_ACTION_BLOCK: return "reject";
    case pb::ROUTE_ACTION_WORKER_EGRESS: return "worker-egress";
    default: return "direct";
  }
}

struct Lookup {
  std::string name;
  static const std::string* answer(void* self) {
    auto* l = static_cast<Lookup*>(self);
    return l->name.empty() ? nullptr : &l->name;
  }
};

TEST(RouterAgreement, SameChoiceAsTheDeviceEvaluator) {
  const auto packs = routing::BuiltinPacks();
  const routing::FileGeoResolver geo = routing::loadGeoResolver(Rulesets);
  routing::EngineOptions options;
  options.WorkerEgress = routing::SocksEndpoint{base::parseIpAddress("10.88.0.1"), 1080};
  options.PrivateSubnet = base::parseIpPrefix("10.88.0.0/24");
  options.ProxyListenPort = 7890;
  options.RulesetDir = Rulesets;
  options.GlobalUnlocked = true;

  const std::vector<std::string> names = {"www.baidu.com", "baidu.com", "notbaidu.com", "example.org",
                                          "blocked.test", "a.blocked.test", "a.proxy.test", "proxy.test"};
  // Mapped IPv6 addresses of some: the IPv4 rules hold for them. The unspecified addresses are refused.
  const std::vector<std::string> addresses = {"1.0.1.5", "8.8.8.8", "203.0.113.9", "192.168.1.1", "10.88.0.5",
                                              "2001:250::1", "2001:db8::1", "2001:db8::2", "::ffff:1.0.1.5",
                                              "::ffff:203.0.113.9", "::ffff:192.168.1.1", "0.0.0.0", "::",
                                              "::ffff:0.0.0.0"};
  for (const auto& profile : profiles()) {
    const auto rules = routing::FlattenRules(profile, packs);
    const auto defaultAction = routing::DefaultAction(profile.mode());
    const auto document = routing::CompileEngine(profile, packs, options).JSON();
    const auto engineOptions = proxy::parseEngineOptions(document);
    const proxy::Router router = proxy::Router::build(*engineOptions);

    std::vector<proxy::Destination> destinations;
    for (const auto& n : names) destinations.push_back({n, {}, 0});
    for (const auto& a : addresses) destinations.push_back({"", base::parseIpAddress(a), 0});
    for (auto d : destinations) {
      for (const uint16_t port : {25, 443, 8443}) {
        for (const auto network : {proxy::Network::Tcp, proxy::Network::Udp}) {
          for (const std::string process : {"", "curl"}) {
            d.port = port;
            routing::RouteQuery query;
            query.Domain = d.host;
            query.IP = d.ip;
            query.Process = process;
            query.Protocol = network == proxy::Network::Tcp ? "tcp" : "udp";
            query.Port = port;
            // The engine's document puts the workspace subnet first; the device leaves it to WireGuard.
            const bool workspace = !d.isName() && options.PrivateSubnet->contains(d.ip.unmapped());
            const std::string want =
                workspace ? "direct" : outboundFor(routing::Evaluate(rules, defaultAction, &geo, query).action);
            Lookup lookup{process};
            const proxy::RouteDecision decision = router.decide({&d, network, &Lookup::answer, &lookup});
            const std::string got = decision.reject ? "reject" : engineOptions->outbounds[decision.outbound].tag;
            EXPECT_EQ(got, want) << d.toString() << " " << query.Protocol << " process=" << process
                                 << " mode=" << profile.mode() << " rules=" << profile.user_rules_size();
          }
        }
      }
    }
  }
}

// Both sides read a host the same way: every spelling a resolver takes for an address is that address for
// the route test and for the engine's SOCKS and HTTP parsers, and a rule on the address decides it alike.
TEST(RouterAgreement, EverySpellingOfAnAddressIsReadAndDecidedAlike) {
  pb::RoutingProfile profile;
  profile.set_mode(pb::ROUTING_MODE_SMART);
  *profile.add_user_rules() = rule(pb::ROUTE_ACTION_BLOCK, [](auto& m) { m.add_cidrs("127.0.0.0/8"); });
  routing::EngineOptions options;
  options.WorkerEgress = routing::SocksEndpoint{base::parseIpAddress("10.88.0.1"), 1080};
  options.PrivateSubnet = base::parseIpPrefix("10.88.0.0/24");
  options.ProxyListenPort = 7890;
  options.RulesetDir = Rulesets;
  const auto packs = routing::BuiltinPacks();
  const auto rules = routing::FlattenRules(profile, packs);
  const auto engineOptions = proxy::parseEngineOptions(routing::CompileEngine(profile, packs, options).JSON());
  const proxy::Router router = proxy::Router::build(*engineOptions);

  struct Row {
    const char* text;
    const char* address;  // what both read; the decision follows from it
    const char* decision;
  };
  const Row rows[] = {
      {"127.0.0.2", "127.0.0.2", "reject"},
      {"::ffff:127.0.0.2", "127.0.0.2", "reject"},
      {"::FFFF:7F00:2", "127.0.0.2", "reject"},
      {"0:0:0:0:0:ffff:127.0.0.2", "127.0.0.2", "reject"},
      {"127.000.000.002", "127.0.0.2", "reject"},
      {"127.0.0.02", "127.0.0.2", "reject"},
      {"2130706434", "127.0.0.2", "reject"},
      {"0x7f.1", "127.0.0.1", "reject"},
      {"0x7F.0.0.0x2", "127.0.0.2", "reject"},
      {"127.1", "127.0.0.1", "reject"},
      {"127.1.", "127.0.0.1", "reject"},
      {"0177.1", "127.0.0.1", "reject"},
      {"0.0.0.0", "0.0.0.0", "reject"},
      {"0", "0.0.0.0", "reject"},
      {"0x0.0", "0.0.0.0", "reject"},
      {"::", "::", "reject"},
      {"::ffff:0.0.0.0", "0.0.0.0", "reject"},
      {"128.1", "128.0.0.1", "direct"},
      {"::ffff:8.8.8.8", "8.8.8.8", "direct"},
      {"::127.0.0.2", "::127.0.0.2", "direct"},  // IPv4-compatible: an IPv6 address of its own
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const routing::Destination typed = routing::parseDestination(row.text);
    const auto received = proxy::destinationFromHost(row.text, 443);
    ASSERT_TRUE(typed.ip.has_value());
    ASSERT_TRUE(received.has_value());
    EXPECT_FALSE(received->isName());
    EXPECT_EQ(typed.ip->toString(), row.address);
    EXPECT_EQ(received->ip.toString(), row.address);

    routing::RouteQuery query;
    query.IP = *typed.ip;
    query.Protocol = "tcp";
    query.Port = 443;
    EXPECT_EQ(outboundFor(routing::Evaluate(rules, routing::DefaultAction(profile.mode()), nullptr, query).action), row.decision);
    const proxy::RouteDecision decision = router.decide({&*received, proxy::Network::Tcp, nullptr, nullptr});
    EXPECT_EQ(decision.reject ? "reject" : engineOptions->outbounds[decision.outbound].tag, row.decision);
  }
  // A last label of digits that names no address is neither a name nor an address, on both sides.
  for (const char* text : {"1.2.3.256", "10.1.1.1.1", "4294967296", "example.123"}) {
    EXPECT_THROW(routing::parseDestination(text), std::exception) << text;
    EXPECT_FALSE(proxy::destinationFromHost(text, 443).has_value()) << text;
  }
}

}  // namespace
