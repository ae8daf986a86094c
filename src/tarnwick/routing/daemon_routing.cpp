// One routing step of the daemon, and what it logs; the WireGuard transport's mark kept in step with
// the engine's capture; a killed daemon's capture routing removed.
#include "tarnwick/routing/daemon_routing.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <algorithm>

#include "platform/base/error.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/proxy/tun/capture_routes.hpp"
#include "tarnwick/routing/route_config.hpp"

namespace routing {
namespace {

// A document whose capture steers the machine's traffic, and so marks every socket of its own.
bool steersTraffic(const EngineConfig& config) {
  return std::any_of(config.Inbounds.begin(), config.Inbounds.end(),
                     [](const EngineInbound& in) { return in.Type == "tun" && in.AutoRoute; });
}

}  // namespace

DaemonRouting::DaemonRouting(std::string stateDir, LogFn log, std::string fakeIpPoolFile)
    : stateDir_(std::move(stateDir)), log_(std::move(log)),
      engine_(newRouteEngine({.log = log_, .fakeIpPoolFile = std::move(fakeIpPoolFile)})) {}

void DaemonRouting::run(const pb::NetworkConfig& lastCfg, const account::Identity& id,
                        const tunnel::MarkTransport& markTransport) {
  std::optional<EngineConfig> config;
  try {
    config = compileRouteConfig(lastCfg, id, stateDir_);
  } catch (...) {
    log_("routing: " + base::errorText(std::current_exception()) + " (leaving the current split-tunnel in place)");
    return;
  }
  if (!config) {
    if (engine_->Running()) {
      log_("routing: workspace-only; stopping the split-tunnel engine");
      engine_->Stop();
    }
    steering_ = false;
    mark(markTransport, false);
    return;
  }
  const bool steers = steersTraffic(*config);
  // The tunnel's own packets are marked before the capture takes them, so none of them loops back
  // into the interface.
  if (steers && !mark(markTransport, true)) return;
  const bool wasRunning = engine_->Running();
  const bool wasSteering = steering_;
  try {
    engine_->Apply(*config);
    steering_ = steers;
    const std::string capturing = "capturing through " + std::string(TunInterfaceName);
    const std::string listening = "on 127.0.0.1:" + std::to_string(DefaultProxyPort);
    // A switch between the system proxy and TUN capture is said too: it is when `tarnwick network`
    // takes effect.
    if (!wasRunning) {
      log_("routing: split-tunnel engine started" + (steers ? ", " + capturing : " " + listening));
    } else if (steers != wasSteering) {
      log_("routing: split-tunnel engine now " + (steers ? capturing : listening));
    }
  } catch (...) {
    log_("routing: " + base::errorText(std::current_exception()));
    // A refused document leaves the old engine running; a failed start leaves none.
    if (!engine_->Running()) steering_ = false;
  }
  mark(markTransport, steering_);
}

bool DaemonRouting::mark(const tunnel::MarkTransport& markTransport, bool steering) {
  try {
    markTransport(steering ? proxy::CaptureMark : 0);
    return true;
  } catch (...) {
    log_("routing: mark the WireGuard transport: " + base::errorText(std::current_exception()));
    return false;
  }
}

void DaemonRouting::stop() {
  engine_->Stop();
  steering_ = false;
}

bool DaemonRouting::removeLeftovers() { return removeCaptureLeftovers(); }

bool removeCaptureLeftovers() {
  netlink::RtNetlink rt;
  const std::vector<netlink::Route> routes = rt.tableRoutes(proxy::CaptureTable);
  // A route through an interface means the capture's interface is still there: a running engine owns it.
  // (The kernel gives IPv6 unreachable and throw routes the loopback interface.)
  if (std::any_of(routes.begin(), routes.end(),
                  [](const netlink::Route& route) { return route.type == RTN_UNICAST && route.outputIndex != 0; })) {
    return false;
  }
  const std::vector<netlink::Rule> rules = rt.rules();
  const bool any = !routes.empty() || std::any_of(rules.begin(), rules.end(), [](const netlink::Rule& rule) {
    return rule.action == FR_ACT_TO_TBL && rule.table == proxy::CaptureTable;
  });
  if (any) proxy::CaptureRoutes::removeLeftovers(rt, proxy::CaptureTable);
  return any;
}

}  // namespace routing
