// rtnetlink against the kernel, inside a namespace the test creates: links looked up, created (a plain
// virtual link, and the wireguard kind) and deleted, addresses of both families, routes replaced,
// listed and deleted, routes of a table of their own, and policy rules.
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "fixture.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "support/errno_of.hpp"

namespace {

using namespace e2e;
using netlink::Route;
using netlink::RtNetlink;
using netlink::Rule;

base::IpPrefix prefix(const char* text) { return base::parseIpPrefix(text); }

// The errno a call fails with, 0 when it succeeds.
using testsupport::errnoOf;

std::vector<std::string> addressTexts(RtNetlink& rt, int index) {
  std::vector<std::string> out;
  for (const auto& a : rt.addresses(index)) out.push_back(a.toString());
  return out;
}

const Route* findRoute(const std::vector<Route>& routes, const std::string& destination) {
  for (const Route& route : routes) {
    if (route.destination ? route.destination->toString() == destination : destination == "default") return &route;
  }
  return nullptr;
}

// Creates a link of the first plain virtual kind this kernel has ("dummy", else "ifb", which some
// kernels are built with instead) and returns the kind.
std::string createPlainLink(RtNetlink& rt, const std::string& name, uint32_t mtu) {
  for (const char* kind : {"dummy", "ifb"}) {
    const int error = errnoOf([&] { rt.createLink(name, kind, mtu); });
    if (error == 0) return kind;
    if (error != EOPNOTSUPP) throw std::system_error(error, std::generic_category(), "create " + name);
  }
  throw std::runtime_error("this kernel has neither dummy nor ifb links");
}

class RtNetlinkTest : public NamespaceTest {
 protected:
  // A fresh plain link in namespace a, with the test's calls made from inside that namespace.
  void withDummy(const std::function<void(RtNetlink&, const netlink::Link&)>& body) {
    inNamespace(pair->a(), [&] {
      RtNetlink rt;
      createPlainLink(rt, "twdummy0", 1400);
      const auto link = rt.linkByName("twdummy0");
      ASSERT_TRUE(link);
      rt.setLinkUp(link->index);
      body(rt, *link);
    });
  }
};

TEST_F(RtNetlinkTest, LinksByNameCreatedAndDeleted) {
  inNamespace(pair->a(), [&] {
    RtNetlink rt;
    for (const char* absent : {"twabsent", "", "a-name-too-long-for-links"}) EXPECT_FALSE(rt.linkByName(absent)) << absent;

    const auto veth = rt.linkByName("va");
    ASSERT_TRUE(veth);
    EXPECT_EQ(veth->name, "va");
    EXPECT_EQ(veth->kind, "veth");
    EXPECT_TRUE(veth->flags & IFF_UP);
    EXPECT_EQ(veth->mtu, 1500u);
    // The root namespace's links are not seen from here.
    EXPECT_FALSE(rt.linkByName("vb"));

    const std::string kind = createPlainLink(rt, "twdummy0", 1400);
    auto dummy = rt.linkByName("twdummy0");
    ASSERT_TRUE(dummy);
    EXPECT_EQ(dummy->kind, kind);
    EXPECT_EQ(dummy->mtu, 1400u);
    EXPECT_FALSE(dummy->flags & IFF_UP);
    EXPECT_EQ(errnoOf([&] { rt.createLink("twdummy0", kind, 0); }), EEXIST);

    rt.setLinkUp(dummy->index);
    EXPECT_TRUE(rt.linkByName("twdummy0")->flags & IFF_UP);

    rt.createLink("twdummy1", kind, 0);
    EXPECT_GT(rt.linkByName("twdummy1")->mtu, 0u);

    // This kernel may or may not have WireGuard; either answer is the kernel's own.
    const int wireguard = errnoOf([&] { rt.createLink("twwg0", "wireguard", 1420); });
    if (wireguard == 0) {
      EXPECT_EQ(rt.linkByName("twwg0")->kind, "wireguard");
      rt.deleteLink(rt.linkByName("twwg0")->index);
    } else {
      EXPECT_EQ(wireguard, EOPNOTSUPP);
    }
    try {
      rt.createLink("twbad0", "no-such-kind", 0);
      ADD_FAILURE() << "an unknown kind was accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EOPNOTSUPP);
      EXPECT_STREQ(e.what(), "operation not supported");
    }

    rt.deleteLink(dummy->index);
    EXPECT_FALSE(rt.linkByName("twdummy0"));
    EXPECT_EQ(errnoOf([&] { rt.deleteLink(dummy->index); }), ENODEV);
    EXPECT_EQ(errnoOf([&] { rt.setLinkUp(dummy->index); }), ENODEV);
  });
}

TEST_F(RtNetlinkTest, AddressesOfBothFamilies) {
  withDummy([](RtNetlink& rt, const netlink::Link& link) {
    rt.addAddress(link.index, prefix("10.77.0.5/24"));
    rt.addAddress(link.index, prefix("fd77::5/64"));
    EXPECT_EQ(errnoOf([&] { rt.addAddress(link.index, prefix("10.77.0.5/24")); }), EEXIST);

    auto listed = addressTexts(rt, link.index);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "10.77.0.5/24"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "fd77::5/64"), listed.end());
    // Only this link's addresses: not the veth's.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), std::string(NetnsPair::OuterA) + "/24"), listed.end());

    rt.deleteAddress(link.index, prefix("10.77.0.5/24"));
    rt.deleteAddress(link.index, prefix("fd77::5/64"));
    listed = addressTexts(rt, link.index);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "10.77.0.5/24"), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "fd77::5/64"), listed.end());
    EXPECT_EQ(errnoOf([&] { rt.deleteAddress(link.index, prefix("10.77.0.5/24")); }), EADDRNOTAVAIL);
  });
}

TEST_F(RtNetlinkTest, RoutesReplacedListedAndDeleted) {
  withDummy([&](RtNetlink& rt, const netlink::Link& link) {
    rt.addAddress(link.index, prefix("10.77.0.5/24"));
    for (int i = 0; i < 2; ++i) {
      rt.replaceRoute(link.index, prefix("10.78.0.0/16"));
      rt.replaceRoute(link.index, prefix("fd78::/48"));
    }
    // Host bits are cleared: a route goes to a network.
    rt.replaceRoute(link.index, prefix("10.79.1.2/24"));
    rt.replaceRoute(link.index, prefix("0.0.0.0/0"));
    // A route of another table, made by an administrator, is the link's too.
    pair->mustExec(pair->a(), {"ip", "route", "add", "10.80.0.0/16", "dev", "twdummy0", "table", "1000"});

    std::vector<Route> routes = rt.routes(link.index);
    const Route* replaced = findRoute(routes, "10.78.0.0/16");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->family, AF_INET);
    EXPECT_EQ(replaced->table, static_cast<uint32_t>(RT_TABLE_MAIN));
    EXPECT_EQ(replaced->protocol, RTPROT_BOOT);
    EXPECT_EQ(replaced->scope, RT_SCOPE_LINK);
    EXPECT_EQ(replaced->type, RTN_UNICAST);
    EXPECT_EQ(replaced->outputIndex, link.index);
    EXPECT_EQ(std::count_if(routes.begin(), routes.end(),
                            [](const Route& r) { return r.destination && r.destination->toString() == "10.78.0.0/16"; }),
              1);
    ASSERT_TRUE(findRoute(routes, "fd78::/48"));
    EXPECT_EQ(findRoute(routes, "fd78::/48")->family, AF_INET6);
    EXPECT_TRUE(findRoute(routes, "10.79.1.0/24"));
    const Route* defaultRoute = findRoute(routes, "default");
    ASSERT_TRUE(defaultRoute);
    EXPECT_EQ(defaultRoute->family, AF_INET);
    ASSERT_TRUE(findRoute(routes, "10.80.0.0/16"));
    EXPECT_EQ(findRoute(routes, "10.80.0.0/16")->table, 1000u);
    // The kernel's route for the address's own network is there; its local-table entries are not.
    ASSERT_TRUE(findRoute(routes, "10.77.0.0/24"));
    EXPECT_EQ(findRoute(routes, "10.77.0.0/24")->protocol, RTPROT_KERNEL);
    for (const Route& route : routes) EXPECT_NE(route.table, static_cast<uint32_t>(RT_TABLE_LOCAL));
    // Nothing of the veth's.
    EXPECT_FALSE(findRoute(routes, "10.200.0.0/24"));

    for (const char* destination : {"10.78.0.0/16", "fd78::/48", "10.79.1.0/24", "default", "10.80.0.0/16"}) {
      rt.deleteRoute(*findRoute(routes, destination));
    }
    EXPECT_EQ(errnoOf([&] { rt.deleteRoute(*findRoute(routes, "10.78.0.0/16")); }), ESRCH);
    routes = rt.routes(link.index);
    for (const char* destination : {"10.78.0.0/16", "fd78::/48", "10.79.1.0/24", "default", "10.80.0.0/16"}) {
      EXPECT_FALSE(findRoute(routes, destination)) << destination;
    }
    EXPECT_TRUE(findRoute(routes, "10.77.0.0/24"));
  });
}

// A table of its own: a default route through the link, a route thrown back to the next rule and an
// unreachable one; the rules that steer into it, as a capture sets them up, read back field by field,
// refused when added twice, and as the administrator's tool shows them; deleting restores the start.
TEST_F(RtNetlinkTest, TablesAndRulesAddedListedAndDeleted) {
  withDummy([&](RtNetlink& rt, const netlink::Link& link) {
    const std::vector<Rule> before = rt.rules();
    const std::string ipRulesBefore = pair->mustExec(pair->a(), {"ip", "rule", "show"}).out +
                                      pair->mustExec(pair->a(), {"ip", "-6", "rule", "show"}).out;
    constexpr uint32_t Table = 2022;
    const Route viaLink{std::nullopt, AF_INET, Table, RTPROT_BOOT, RT_SCOPE_LINK, RTN_UNICAST, link.index, 0};
    const Route thrown{prefix("10.66.0.0/16"), AF_INET, Table, RTPROT_BOOT, RT_SCOPE_UNIVERSE, RTN_THROW, 0, 0};
    const Route unreachable6{std::nullopt, AF_INET6, Table, RTPROT_BOOT, RT_SCOPE_UNIVERSE, RTN_UNREACHABLE, 0, 4000};
    for (const Route& route : {viaLink, thrown, unreachable6}) rt.addRoute(route);
    EXPECT_EQ(errnoOf([&] { rt.addRoute(thrown); }), EEXIST);

    std::vector<Route> routes = rt.tableRoutes(Table);
    ASSERT_EQ(routes.size(), 3u);
    ASSERT_TRUE(findRoute(routes, "10.66.0.0/16"));
    EXPECT_EQ(findRoute(routes, "10.66.0.0/16")->type, RTN_THROW);
    const std::string shown = pair->mustExec(pair->a(), {"ip", "route", "show", "table", "2022"}).out;
    EXPECT_NE(shown.find("default dev twdummy0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("throw 10.66.0.0/16"), std::string::npos) << shown;
    EXPECT_NE(pair->mustExec(pair->a(), {"ip", "-6", "route", "show", "table", "2022"}).out.find("unreachable default"),
              std::string::npos);

    Rule marked;
    marked.family = AF_INET;
    marked.priority = 9001;
    marked.table = Table;
    marked.invert = true;
    marked.fwmark = 0x2022;
    marked.fwmarkMask = 0xffff;
    Rule suppress;
    suppress.family = AF_INET6;
    suppress.priority = 9000;
    suppress.table = RT_TABLE_MAIN;
    suppress.suppressPrefixLength = 0;
    Rule blocked;
    blocked.family = AF_INET;
    blocked.priority = 9002;
    blocked.action = FR_ACT_UNREACHABLE;
    for (const Rule& rule : {marked, suppress, blocked}) rt.addRule(rule);
    EXPECT_EQ(errnoOf([&] { rt.addRule(marked); }), EEXIST);

    const std::vector<Rule> now = rt.rules();
    for (const Rule& rule : {marked, suppress, blocked}) {
      EXPECT_EQ(std::count(now.begin(), now.end(), rule), 1) << rule.priority;
    }
    const std::string ipRules = pair->mustExec(pair->a(), {"ip", "rule", "show"}).out;
    EXPECT_NE(ipRules.find("9001:\tnot from all fwmark 0x2022/0xffff lookup 2022"), std::string::npos) << ipRules;
    EXPECT_NE(ipRules.find("9002:\tfrom all unreachable"), std::string::npos) << ipRules;
    EXPECT_NE(pair->mustExec(pair->a(), {"ip", "-6", "rule", "show"}).out.find("9000:\tfrom all lookup main suppress_prefixlength 0"),
              std::string::npos);

    for (const Rule& rule : {marked, suppress, blocked}) rt.deleteRule(rule);
    EXPECT_EQ(errnoOf([&] { rt.deleteRule(marked); }), ENOENT);
    for (const Route& route : routes) rt.deleteRoute(route);
    EXPECT_TRUE(rt.tableRoutes(Table).empty());
    EXPECT_EQ(rt.rules(), before);
    EXPECT_EQ(pair->mustExec(pair->a(), {"ip", "rule", "show"}).out + pair->mustExec(pair->a(), {"ip", "-6", "rule", "show"}).out,
              ipRulesBefore);
  });
}

}  // namespace
