// One routing step of the daemon, and what it logs.
#include "tarnwick/routing/daemon_routing.hpp"

#include "platform/base/error.hpp"
#include "tarnwick/routing/route_config.hpp"

namespace routing {

DaemonRouting::DaemonRouting(std::string stateDir, LogFn log)
    : stateDir_(std::move(stateDir)), log_(std::move(log)), engine_(newRouteEngine({.log = log_})) {}

void DaemonRouting::run(const pb::NetworkConfig& lastCfg, const account::Identity& id) {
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
    return;
  }
  const bool wasRunning = engine_->Running();
  try {
    engine_->Apply(*config);
  } catch (...) {
    log_("routing: " + base::errorText(std::current_exception()));
    return;
  }
  if (!wasRunning) log_("routing: split-tunnel engine started on 127.0.0.1:" + std::to_string(DefaultProxyPort));
}

void DaemonRouting::stop() { engine_->Stop(); }

}  // namespace routing
