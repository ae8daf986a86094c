// The tunnel daemon's routing step: on every cycle the engine document is compiled afresh from the
// saved profile and handed to the engine runner; capture off stops the engine. While the engine's TUN
// capture steers the machine's traffic, the WireGuard transport carries the capture's mark.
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

  // `stateDir` holds the profile and the rule sets; `log` takes the step's lines and the engine's own;
  // `fakeIpPoolFile`, in a folder only root writes, keeps TUN capture's fake addresses across restarts.
  DaemonRouting(std::string stateDir, LogFn log, std::string fakeIpPoolFile);

  void run(const pb::NetworkConfig& lastCfg, const account::Identity& id,
           const tunnel::MarkTransport& markTransport) override;
  // At shutdown: the transport's mark goes with its interface.
  void stop() override;
  bool removeLeftovers() override;

 private:
  // Sets the transport's mark for a capture that steers (or not); logs a failure and returns false.
  bool mark(const tunnel::MarkTransport& markTransport, bool steering);

  std::string stateDir_;
  LogFn log_;
  std::unique_ptr<routeEngine> engine_;
  bool steering_ = false;  // the running engine's capture steers the machine's traffic
};

// Removes the rules and the table of a capture whose engine was killed, and says whether there were
// any; a capture whose interface is still in its table belongs to a running engine and is left alone.
// Throws std::system_error.
bool removeCaptureLeftovers();

}  // namespace routing
