// The daemon's engine document, compiled from what the device has on every tick.
#include "tarnwick/routing/route_config.hpp"

#include "platform/base/error.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace routing {

std::optional<EngineConfig> compileRouteConfig(const pb::NetworkConfig& cfg, const account::Identity& id,
                                               const std::string& stateDir) {
  const pb::RoutingProfile profile = loadProfile(stateDir);
  if (profile.takeover() == pb::TAKEOVER_MODE_OFF || profile.mode() == pb::ROUTING_MODE_WORKSPACE_ONLY) {
    return std::nullopt;
  }
  const std::string rulesets = rulesetDir(stateDir);
  InstallBundledRulesets(rulesets);
  base::IpPrefix subnet;
  try {
    subnet = base::parseIpPrefix(cfg.subnet());
  } catch (...) {
    throw base::wrapError("network document has an invalid subnet " + cmd::quote(cfg.subnet()),
                          std::current_exception());
  }
  const auto egress = WorkerEgressFor(cfg, id.WorkerID);
  if (!egress) throw base::Error("no worker in this workspace publishes an egress endpoint yet");

  EngineOptions options;
  options.Mode = EngineModeFor(profile.takeover());
  options.WorkerEgress = egress;
  options.PrivateSubnet = subnet;
  options.ProxyListenPort = DefaultProxyPort;
  options.RulesetDir = rulesets;
  options.GlobalUnlocked = true;
  return CompileEngine(profile, BuiltinPacks(), options);
}

}  // namespace routing
