// The resident part of the device side: keeps the WireGuard interface converged on the workspace's
// configuration, keeps the routing step in line with the profile, and moves peers whose endpoint has
// gone silent to their next candidate, until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/account/identity.hpp"
#include "tarnwick/tunnel/applier.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/tunnel/wg_config.hpp"

namespace tunnel {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// How often the daemon polls, and how long a peer may stay silent before it is rotated.
inline constexpr std::chrono::seconds DevicePoll{30};
inline constexpr std::chrono::seconds StaleAfter{150};

// Sets the firewall mark of the WireGuard device's own UDP packets (0: none), for as long as the daemon
// runs or until it is set again. Throws the applier's error; the mark in force is then unchanged.
using MarkTransport = std::function<void(std::uint32_t mark)>;

// What the daemon does with the routing profile on every cycle; the proxy engine plugs in here.
class RoutingStep {
 public:
  virtual ~RoutingStep() = default;
  // Called on every cycle once a configuration has been applied, with the device's own identity;
  // `markTransport` lets a traffic capture keep the tunnel's own packets out of it.
  virtual void run(const pb::NetworkConfig& lastCfg, const account::Identity& id, const MarkTransport& markTransport) = 0;
  // Stops whatever run() started; called at shutdown, possibly more than once.
  virtual void stop() = 0;
  // Removes what a daemon that was killed left in the system's routing, and says whether there was
  // anything; `connect` calls it before anything goes online. Throws when it cannot.
  virtual bool removeLeftovers() = 0;
};

struct LoopTiming {
  std::chrono::milliseconds poll = DevicePoll;
  std::chrono::milliseconds stale = StaleAfter;
};

// The timing the daemon runs with: the constants, unless a build for testing was told otherwise
// through TARNWICK_TEST_DEVICE_POLL_MS and TARNWICK_TEST_STALE_AFTER_MS (release builds ignore them).
LoopTiming loopTiming();

using Fetch = std::function<pb::GetNetworkConfigResponse(std::uint64_t knownVersion)>;
using LogFn = std::function<void(std::string_view)>;

// The loop's state and its steps; runDeviceLoop drives it. Owned by one thread.
class DeviceLoop {
 public:
  DeviceLoop(Fetch fetch, const account::Identity& id, Applier& applier, RoutingStep* routing, LogFn log,
             LoopTiming timing = loopTiming());

  void pollConfig();
  void routingStep();
  // Gives the device the transport's firewall mark `mark` (ApplyMark: its peers keep their sessions);
  // every later apply (new versions, rotations) keeps it. Throws the applier's error.
  void markTransport(std::uint32_t mark);
  void rotateDeadPaths();
  // The dead-path rule for the given handshake times (base64 public key -> time) at `now`.
  void rotateDeadPathsAt(const std::map<std::string, TimePoint>& handshakes, TimePoint now);

  std::uint64_t version() const { return version_; }
  const std::optional<WGConfig>& current() const { return current_; }
  const std::map<std::string, std::uint64_t>& rotation() const { return rotation_; }
  // Test access: the anchors and silence counters.
  std::map<std::string, TimePoint>& anchor() { return anchor_; }
  std::map<std::string, std::uint64_t>& silent() { return silent_; }
  // The apply step after a successful compile, with the time its anchors take.
  void applyStep(const WGConfig& cfg, TimePoint now);
  // Takes over a configuration that was applied before the loop started, as a successful poll would
  // have left it, so that the first poll does not apply it again (which would restart every peer's
  // handshake moments after it began).
  void adopt(const pb::NetworkConfig& cfg, const WGConfig& compiled, TimePoint now);

 private:
  Fetch fetch_;
  const account::Identity& id_;
  Applier& applier_;
  RoutingStep* routing_;
  LogFn log_;
  LoopTiming timing_;
  std::uint64_t version_ = 0;
  std::uint32_t mark_ = 0;
  std::optional<pb::NetworkConfig> lastCfg_;
  std::optional<WGConfig> current_;  // with the transport's mark
  std::map<std::string, std::uint64_t> rotation_;
  std::map<std::string, std::uint64_t> silent_;
  std::map<std::string, TimePoint> anchor_;
};

// Applies a copy of `cfg` in which every peer rotated at least once uses candidate count mod n.
void applyWithRotation(Applier& applier, const WGConfig& cfg, const std::map<std::string, std::uint64_t>& rotation);

// "5m0s", "1h15m0s": a whole number of minutes as a duration text.
std::string minutesText(std::chrono::seconds duration);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that the
// loop alone takes them. Call before anything starts threads.
void blockStopSignals();

// What the caller applied before starting the loop, if anything.
struct AppliedConfig {
  pb::NetworkConfig config;
  WGConfig compiled;
};

// Runs the daemon until SIGINT or SIGTERM: a first poll and routing step, then `presence` announces
// it, then one cycle per tick; at shutdown removes interface `iface`. Throws only when the daemon
// cannot be announced.
void runDeviceLoop(Fetch fetch, const account::Identity& id, Applier& applier, RoutingStep* routing,
                   DaemonPresence& presence, const std::string& iface, const AppliedConfig* applied = nullptr);

}  // namespace tunnel
