// The capture's policy routing against the kernel, in a namespace the test creates: everything but
// marked packets and excluded prefixes goes to the TUN interface, a strict capture whose interface
// goes down leaves nothing a way out, and the rules and routes are exactly as before once the capture
// ends, also after one that was killed and left its rule and table behind.
#include <gtest/gtest.h>
#include <linux/if_tun.h>

#include <string>

#include "fixture.hpp"
#include "platform/base/tun_device.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/proxy/tun/capture_routes.hpp"

namespace {

using namespace e2e;

constexpr uint32_t Table = 29815;
constexpr uint32_t Mark = 0x7477;

class CaptureRoutesTest : public NamespaceTest {
 protected:
  // What `ip` shows of every rule and every table, both families.
  std::string snapshot() {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      out += pair->mustExec(pair->a(), {"ip", family, "rule", "show"}).out;
      out += pair->mustExec(pair->a(), {"ip", family, "route", "show", "table", "all"}).out;
    }
    return out;
  }

  // The route the kernel picks for `destination` (with `mark` when not 0), or its refusal.
  std::string routeFor(const std::string& destination, uint32_t mark = 0) {
    std::vector<std::string> args = {"ip", "route", "get", destination};
    if (mark != 0) args.insert(args.end(), {"mark", std::to_string(mark)});
    const auto result = pair->exec(pair->a(), args);
    return result.status == 0 ? result.out : result.err;
  }

  // A TUN interface up with the capture's addresses; runs `body` with it inside namespace a.
  void withTun(const std::function<void(netlink::RtNetlink&, const proxy::CaptureRouting&)>& body) {
    pair->mustExec(pair->a(), {"ip", "route", "add", "default", "via", NetnsPair::OuterB});
    inNamespace(pair->a(), [&] {
      const base::UniqueFd tun = base::openTunDevice("twcap0", IFF_TUN | IFF_NO_PI);
      netlink::RtNetlink rt;
      const auto link = rt.linkByName("twcap0");
      ASSERT_TRUE(link);
      rt.addAddress(link->index, base::parseIpPrefix("172.19.0.1/30"));
      rt.addAddress(link->index, base::parseIpPrefix("fdfe:dcba:9876::1/126"));
      rt.setLinkUp(link->index);
      body(rt, {link->index, Table, Mark, 9100, {base::parseIpPrefix("10.66.1.2/16")}, true});
    });
  }
};

TEST_F(CaptureRoutesTest, EverythingButMarkedAndExcludedGoesToTheInterface) {
  withTun([&](netlink::RtNetlink& rt, const proxy::CaptureRouting& routing) {
    const std::string before = snapshot();
    {
      const proxy::CaptureRoutes capture(rt, routing);
      EXPECT_NE(routeFor("1.1.1.1").find("dev twcap0"), std::string::npos) << routeFor("1.1.1.1");
      EXPECT_NE(routeFor("2001:db8::1").find("dev twcap0"), std::string::npos) << routeFor("2001:db8::1");
      EXPECT_NE(routeFor("10.200.0.2").find("dev twcap0"), std::string::npos) << "the local network is captured too";
      EXPECT_NE(routeFor("1.1.1.1", Mark).find("via 10.200.0.2 dev va"), std::string::npos) << routeFor("1.1.1.1", Mark);
      EXPECT_NE(routeFor("10.66.200.1").find("via 10.200.0.2 dev va"), std::string::npos) << routeFor("10.66.200.1");
    }
    EXPECT_EQ(snapshot(), before);
  });
}

TEST_F(CaptureRoutesTest, AKilledCapturesRuleAndTableAreRemovedByTheNext) {
  withTun([&](netlink::RtNetlink& rt, const proxy::CaptureRouting& routing) {
    const std::string before = snapshot();
    // What a capture killed on its way leaves: its rule and part of its table.
    pair->mustExec(pair->a(), {"ip", "rule", "add", "not", "fwmark", "0x7477", "lookup", "29815", "priority", "9100"});
    pair->mustExec(pair->a(), {"ip", "-6", "rule", "add", "not", "fwmark", "0x7477", "lookup", "29815", "priority", "9100"});
    pair->mustExec(pair->a(), {"ip", "route", "add", "throw", "10.66.0.0/16", "table", "29815"});
    {
      const proxy::CaptureRoutes capture(rt, routing);
      EXPECT_NE(routeFor("1.1.1.1").find("dev twcap0"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
  });
}

TEST_F(CaptureRoutesTest, AStrictCaptureWithoutItsInterfaceLetsNothingOut) {
  withTun([&](netlink::RtNetlink& rt, const proxy::CaptureRouting& routing) {
    const proxy::CaptureRoutes capture(rt, routing);
    pair->mustExec(pair->a(), {"ip", "link", "set", "twcap0", "down"});
    EXPECT_NE(routeFor("1.1.1.1").find("No route to host"), std::string::npos) << routeFor("1.1.1.1");
    EXPECT_NE(routeFor("1.1.1.1", Mark).find("via 10.200.0.2 dev va"), std::string::npos);
  });
}

}  // namespace
