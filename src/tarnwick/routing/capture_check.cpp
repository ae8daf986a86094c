// The "capture" check: the interface tarnwick-tun up, and for IPv4 and IPv6 the rule that sends every
// packet without the engine's mark to the capture table, and that table's default route through the
// interface. Read through rtnetlink, which needs no rights. When they are, the DNS check follows.
#include "tarnwick/routing/capture_check.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/netlink/rtnetlink.hpp"
#include "platform/proxy/tun/capture_routes.hpp"
#include "tarnwick/routing/capture_dns_check.hpp"
#include "tarnwick/routing/engine_config.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace routing {
namespace {

namespace apb = tarnwick::agent::v1;

// Compares the kernel's links, rules and routes with what a steering capture needs, and turns the
// outcome into checks for the doctor. captureChecks first consults the saved profile, so nothing
// is read from the kernel unless TUN capture is chosen. routingCheck then reads the rules and the
// capture table once and tests them per address family with steers and defaultThrough. A missing
// or downed interface ends it at once, while missing rules and routes are gathered into one
// message.
apb::Check check(apb::CheckStatus status, const std::string& detail, const std::string& hint = "") {
  apb::Check c;
  c.set_name("capture");
  c.set_status(status);
  c.set_detail(detail);
  c.set_hint(hint);
  return c;
}

// The inverted mark match is the heart of it: such a rule applies when the packet's mark, under
// the mask, differs from CaptureMark. The same rule without the inversion would pick out exactly
// the opposite traffic, so it does not count.
bool steers(const netlink::Rule& rule, int family) {
  return rule.family == family && rule.action == FR_ACT_TO_TBL && rule.table == proxy::CaptureTable && rule.invert &&
         rule.fwmark == proxy::CaptureMark && rule.fwmarkMask == proxy::CaptureMark;
}

// A default route carries no destination prefix, hence the empty field. The index comparison
// rejects a default route that leads through another interface.
bool defaultThrough(const netlink::Route& route, int family, int index) {
  return route.family == family && !route.destination && route.type == RTN_UNICAST && route.outputIndex == index;
}

apb::Check routingCheck(const std::string& stateDir) {
  const std::string iface = TunInterfaceName;
  const std::string table = std::to_string(proxy::CaptureTable);
  const std::string hint = "the daemon sets up TUN capture within ~30s of `tarnwick network tun`; recent errors are in " +
                           stateDir + "/" + tunnel::ConnectLogName;
  std::string missing;
  try {
    netlink::RtNetlink rt;
    const auto link = rt.linkByName(iface);
    if (!link) return check(apb::CHECK_STATUS_FAIL, "interface " + iface + " does not exist", hint);
    if ((link->flags & IFF_UP) == 0) return check(apb::CHECK_STATUS_FAIL, "interface " + iface + " is down", hint);
    const auto rules = rt.rules();
    const auto routes = rt.tableRoutes(proxy::CaptureTable);
    // Joins the gaps into one phrase: the first gets "no ", later ones ", no ", as in "no IPv4
    // rule to table …, no IPv6 rule to table …".
    const auto lacking = [&](const std::string& what) { missing += (missing.empty() ? "no " : ", no ") + what; };
    for (const int family : {AF_INET, AF_INET6}) {
      const std::string name = family == AF_INET ? "IPv4" : "IPv6";
      if (std::none_of(rules.begin(), rules.end(), [&](const auto& r) { return steers(r, family); })) {
        lacking(name + " rule to table " + table);
      }
      if (std::none_of(routes.begin(), routes.end(), [&](const auto& r) { return defaultThrough(r, family, link->index); })) {
        lacking(name + " default route through " + iface + " in table " + table);
      }
    }
  } catch (const std::exception& e) {
    // A failed read proves nothing about the capture, so this is a warning, and gaps noted before
    // the exception are dropped.
    return check(apb::CHECK_STATUS_WARN, std::string("cannot read the routing: ") + e.what());
  }
  if (!missing.empty()) return check(apb::CHECK_STATUS_FAIL, iface + " is up but traffic is not steered into it: " + missing, hint);
  return check(apb::CHECK_STATUS_OK, iface + " is up, IPv4 and IPv6 traffic steered into it (table " + table + ")");
}

}  // namespace

std::vector<apb::Check> captureChecks(const std::string& stateDir) {
  try {
    if (loadProfile(stateDir).takeover() != pb::TAKEOVER_MODE_TUN) return {};
  } catch (const std::exception&) {
    return {};
  }
  std::vector<apb::Check> checks{routingCheck(stateDir)};
  // A warning stops here as well as a failure.
  if (checks.front().status() == apb::CHECK_STATUS_OK) checks.push_back(captureDnsCheck(stateDir));
  return checks;
}

}  // namespace routing
