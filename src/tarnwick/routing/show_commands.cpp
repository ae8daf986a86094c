// `network` and `routing` without arguments: the capture switch, the tier, the packs and the user's rules.
#include <algorithm>

#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/routing/commands.hpp"
#include "tarnwick/routing/display.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace routing {
namespace {

std::string networkLine(const pb::RoutingProfile& p) {
  return "network    " + takeoverName(p.takeover()) + takeoverCaveat(p.takeover()) + "\n";
}

}  // namespace

void runNetworkShow() {
  const std::string dir = account::stateDir();
  const pb::RoutingProfile p = loadProfile(dir);
  std::string out = networkLine(p);
  out += "routing    " + modeName(p.mode()) + " (see `tarnwick routing`)\n";
  out += tunnel::daemonRunning(dir) ? "tunnel     running\n" : "tunnel     not running — `sudo tarnwick connect`\n";
  cmd::writeOut(out);
}

void printStatusLines() {
  pb::RoutingProfile p;
  try {
    p = loadProfile(account::stateDir());
  } catch (const std::exception&) {
    return;
  }
  cmd::writeOut(networkLine(p) + "routing    " + modeName(p.mode()) + "\n");
}

void runRouteShow() {
  const std::string dir = account::stateDir();
  const pb::RoutingProfile p = loadProfile(dir);
  std::string out = "routing    " + modeName(p.mode()) + " (unmatched traffic: " +
                    (p.mode() == pb::ROUTING_MODE_GLOBAL ? "worker" : "direct") + ")\n";
  out += networkLine(p);
  out += tunnel::daemonRunning(dir) ? "tunnel     running\n"
                                    : "tunnel     not running — nothing applies until `sudo tarnwick connect`\n";
  out += "\npacks";
  if (p.mode() == pb::ROUTING_MODE_DIRECT) out += "  (ignored in the direct tier)";
  out += "\n";
  try {
    InstallBundledRulesets(rulesetDir(dir));
  } catch (const std::exception&) {
    // Without the shipped files the packs that need them show as unavailable, which says enough.
  }
  for (const auto& pack : BuiltinPacks()) {
    const bool on = std::find(p.enabled_packs().begin(), p.enabled_packs().end(), pack.ID) != p.enabled_packs().end();
    if (on || packAvailable(pack)) {
      out += "  " + std::string(on ? "on " : "off") + "  " + cmd::padRight(pack.ID, 10) + " " + pack.Title + "\n";
    } else {
      out += "  --   " + cmd::padRight(pack.ID, 10) + " " + pack.Title + " (unavailable: missing rule-set data)\n";
    }
  }
  out += "\nyour rules";
  if (p.user_rules_size() == 0) {
    out += "  (none — add one with `tarnwick routing rule add`)\n";
  } else {
    out += "\n";
    for (int i = 0; i < p.user_rules_size(); ++i) {
      const auto& rule = p.user_rules(i);
      out += "  [" + std::to_string(i) + "] " + matchSummary(rule.match()) + " → " + actionName(rule.action()) + "\n";
    }
  }
  cmd::writeOut(out);
}

}  // namespace routing
