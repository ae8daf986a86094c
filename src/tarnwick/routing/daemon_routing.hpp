// The tunnel daemon's routing step: on every cycle the engine document is compiled afresh from the
// saved profile and handed to the engine runner; capture off stops the engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tarnwick/routing/route_engine.hpp"
#include "tarnwick/tunnel/device_loop.hpp"

namespace routing {

class DaemonRouting : public tunnel::RoutingStep {
 public:
  using LogFn = std::function<void(std::string_view)>;

  // `stateDir` holds the profile and the rule sets; `log` takes the step's lines and the engine's own.
  DaemonRouting(std::string stateDir, LogFn log);

  void run(const pb::NetworkConfig& lastCfg, const account::Identity& id) override;
  void stop() override;

 private:
  std::string stateDir_;
  LogFn log_;
  std::unique_ptr<routeEngine> engine_;
};

}  // namespace routing
