// The daemon loop: configuration poll, routing step and dead-path rotation on one ticker, and the
// orderly shutdown on SIGINT or SIGTERM.
#include "tarnwick/tunnel/device_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/tunnel/log.hpp"
#include "tarnwick/tunnel/remove_interface.hpp"
#include "tarnwick/tunnel/wg_stat.hpp"

namespace tunnel {
namespace {

// Drives one WireGuard device from fetched configuration to applied state, one cycle per tick.
// Each cycle fetches and compiles a configuration, passes it to the applier, runs the routing
// step, then moves silent peers to another endpoint. The steps share the current configuration,
// the firewall mark and per-peer counters, and each apply is built from these. A version is
// recorded only once its apply has succeeded, so a failed one is requested again on the next tick.
// Stop signals must be blocked before the loop waits for them.
std::string errText(const std::exception_ptr& err) { return base::errorText(err); }

#ifdef TARNWICK_TEST_TIMING
std::optional<std::chrono::milliseconds> envMillis(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  long long value = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be one positive number: "250" is taken, while "250ms", "0", "-5" and an
  // empty value leave the built-in timing in force.
  if (view.empty() || ec != std::errc() || end != view.data() + view.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}
#endif

}  // namespace

LoopTiming loopTiming() {
  LoopTiming timing;
#ifdef TARNWICK_TEST_TIMING
  if (auto poll = envMillis("TARNWICK_TEST_DEVICE_POLL_MS")) timing.poll = *poll;
  if (auto stale = envMillis("TARNWICK_TEST_STALE_AFTER_MS")) timing.stale = *stale;
#endif
  return timing;
}

// Seconds short of a full minute are dropped: 59s gives "0s", 150s gives "2m0s" and 3600s gives
// "1h0m0s".
std::string minutesText(std::chrono::seconds duration) {
  const long long minutes = duration.count() / 60;
  if (minutes == 0) return "0s";
  const long long hours = minutes / 60;
  return (hours ? std::to_string(hours) + "h" : "") + std::to_string(minutes % 60) + "m0s";
}

void applyWithRotation(Applier& applier, const WGConfig& cfg, const std::map<std::string, std::uint64_t>& rotation) {
  WGConfig rotated = cfg;
  for (WGPeer& peer : rotated.Peers) {
    const auto count = rotation.find(peer.NodeRef);
    if (count == rotation.end() || count->second == 0) continue;
    // Count 4 with 3 candidates selects index 1. A peer without candidates yields an empty text
    // and keeps the endpoint it had.
    if (std::string candidate = peer.EndpointAt(count->second); !candidate.empty()) peer.Endpoint = std::move(candidate);
  }
  applier.Apply(rotated);
}

DeviceLoop::DeviceLoop(Fetch fetch, const account::Identity& id, Applier& applier, RoutingStep* routing, LogFn log,
                       LoopTiming timing)
    : fetch_(std::move(fetch)), id_(id), applier_(applier), routing_(routing), log_(std::move(log)), timing_(timing) {}

// Each failure is logged and ends the poll before version_ changes, so the next poll asks with the
// same known version and gets another chance at the configuration.
void DeviceLoop::pollConfig() {
  pb::GetNetworkConfigResponse response;
  try {
    response = fetch_(version_);
  } catch (const std::exception&) {
    log_("fetch config: " + errText(std::current_exception()) + " (keeping current tunnel)");
    return;
  }
  if (response.unchanged()) return;
  const std::uint64_t received = response.config().version();
  const std::string privateKey(reinterpret_cast<const char*>(id_.WGPrivate.data()), id_.WGPrivate.size());
  WGConfig compiled;
  try {
    // A response without a configuration is passed as null, which validation rejects, so it ends
    // in the catch below and nothing is applied.
    compiled = CompileWireGuard(response.has_config() ? &response.config() : nullptr, id_.WorkerID, privateKey);
  } catch (const std::exception&) {
    log_("compile config v" + std::to_string(received) + ": " + errText(std::current_exception()));
    return;
  }
  try {
    applyStep(compiled, Clock::now());
  } catch (const std::exception&) {
    log_("apply config v" + std::to_string(received) + ": " + errText(std::current_exception()));
    return;
  }
  // Recorded only after the apply. Set earlier, a failed apply would be answered as unchanged on
  // the next poll and not be repeated.
  version_ = received;
  lastCfg_ = response.config();
  log_("converged: version=" + std::to_string(version_) + " peers=" + std::to_string(compiled.Peers.size()));
}

// If the applier throws, anchors and current_ stay as they were. What is stored carries the mark
// but not the rotated endpoints; those are worked out again from rotation_ at each apply.
void DeviceLoop::applyStep(const WGConfig& cfg, TimePoint now) {
  WGConfig marked = cfg;
  marked.Interface.FwMark = mark_;
  applyWithRotation(applier_, marked, rotation_);
  for (const WGPeer& peer : cfg.Peers) {
    // Known peers keep their anchor, so frequent new versions cannot keep postponing the rotation
    // of a silent peer. New peers start with a full stale period.
    if (!current_ || !anchor_.contains(peer.NodeRef)) anchor_[peer.NodeRef] = now;
  }
  current_ = std::move(marked);
}

// Before the first apply the mark is only remembered, and applyStep puts it in later. mark_
// changes last, so that after a throw the same call is not mistaken for a repeat.
void DeviceLoop::markTransport(std::uint32_t mark) {
  if (mark == mark_) return;
  if (current_) {
    WGConfig marked = *current_;
    marked.Interface.FwMark = mark;
    applier_.ApplyMark(marked);
    current_ = std::move(marked);
  }
  mark_ = mark;
}

void DeviceLoop::adopt(const pb::NetworkConfig& cfg, const WGConfig& compiled, TimePoint now) {
  // Fresh anchors give each adopted peer a full stale period to shake hands before its first
  // rotation.
  for (const WGPeer& peer : compiled.Peers) anchor_[peer.NodeRef] = now;
  current_ = compiled;
  lastCfg_ = cfg;
  version_ = cfg.version();
}

void DeviceLoop::routingStep() {
  if (!lastCfg_ || routing_ == nullptr) return;
  routing_->run(*lastCfg_, id_, [this](std::uint32_t mark) { markTransport(mark); });
}

void DeviceLoop::rotateDeadPaths() {
  if (!current_) return;
  std::map<std::string, TimePoint> handshakes;
  try {
    handshakes = peerHandshakes(applier_);
  } catch (const std::exception&) {
    log_("read handshakes: " + errText(std::current_exception()));
    // Without handshake times, working peers would look silent, so this cycle rotates nothing.
    return;
  }
  rotateDeadPathsAt(handshakes, Clock::now());
}

void DeviceLoop::rotateDeadPathsAt(const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
  if (!current_) return;
  const WGConfig& cfg = *current_;
  bool dirty = false;
  for (const WGPeer& peer : cfg.Peers) {
    const std::size_t candidates = peer.Endpoints.size();
    // With fewer than two candidates there is nowhere else to go.
    if (candidates < 2) continue;
    const std::string& ref = peer.NodeRef;
    TimePoint last = anchor_.contains(ref) ? anchor_[ref] : TimePoint{};
    // Silence counts from the later of anchor and handshake. A handshake older than the last
    // rotation proves nothing about the new endpoint. On recovery only silent_ is reset; rotation_
    // stays, which keeps the peer on the candidate that answered.
    if (const auto shook = handshakes.find(peer.PublicKey); shook != handshakes.end() && shook->second > last) {
      last = shook->second;
      if (silent_[ref] > 0) {
        log_("peer " + ref + " recovered on " + peer.EndpointAt(rotation_[ref]) + " after " +
             std::to_string(silent_[ref]) + " rotation(s)");
        silent_[ref] = 0;
      }
    }
    if (now - last < timing_.stale) continue;
    // rotation_ counts over the loop's lifetime and selects the candidate; silent_ counts since
    // the last recovery and tells when the whole pool has been tried.
    const std::uint64_t count = ++rotation_[ref];
    const std::uint64_t silence = ++silent_[ref];
    // The new candidate gets a full stale period of its own; otherwise the peer would move on at
    // every tick.
    anchor_[ref] = now;
    if (silence % candidates != 0) {
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last);
      log_("peer " + ref + " silent for " + std::to_string(quiet.count()) + "s: rotating endpoint to " +
           peer.EndpointAt(count));
    } else {
      // Rounded to the nearest minute, halves away from zero.
      const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.stale) * silence;
      // With a stale time of 150s and 3 silent rotations: 450,000 ms plus 30,000, divided by
      // 60,000, gives 8, logged as "~8m0s".
      const auto minutes = (total.count() + 30'000) / 60'000;
      log_("peer " + ref + ": all " + std::to_string(candidates) + " endpoint candidates silent (" +
           std::to_string(silence) + " rotations, ~" + minutesText(std::chrono::minutes(minutes)) +
           "): likely the worker is down, this machine is offline, or the path is blocked wholesale; still "
           "retrying the pool");
    }
    dirty = true;
  }
  if (!dirty) return;
  try {
    // One apply covers all peers rotated in this pass. cfg is current_, so the firewall mark is
    // kept.
    applyWithRotation(applier_, cfg, rotation_);
  } catch (const std::exception&) {
    log_("apply after rotation: " + errText(std::current_exception()));
  }
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runDeviceLoop(Fetch fetch, const account::Identity& id, Applier& applier, RoutingStep* routing,
                   DaemonPresence& presence, const std::string& iface, const AppliedConfig* applied) {
  // sigtimedwait can collect only blocked signals; unblocked, the default action would end the
  // process before the interface is removed.
  blockStopSignals();
  DeviceLoop loop(std::move(fetch), id, applier, routing, [](std::string_view line) { logLine(line); });
  if (applied) loop.adopt(applied->config, applied->compiled, Clock::now());
  const LoopTiming timing = loopTiming();
  // Covers leaving by exception, such as a failed announce. On the normal path stop() runs here a
  // second time.
  struct StopRouting {
    RoutingStep* routing;
    ~StopRouting() {
      if (routing) routing->stop();
    }
  } stopRouting{routing};

  loop.pollConfig();
  loop.routingStep();

  presence.announce();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  using Steady = std::chrono::steady_clock;
  Steady::time_point nextTick = Steady::now() + timing.poll;
  for (;;) {
    const auto wait = std::max(Steady::duration::zero(), nextTick - Steady::now());
    const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // A wait of 29.5s becomes 29 seconds and 500,000,000 nanoseconds. An overdue tick gives zero,
    // which still checks for a pending signal.
    struct timespec timeout{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
    const int got = ::sigtimedwait(&stopSignals, nullptr, &timeout);
    if (got == SIGINT || got == SIGTERM) break;
    if (got < 0 && errno == EINTR) continue;
    if (Steady::now() < nextTick) continue;
    loop.pollConfig();
    loop.routingStep();
    loop.rotateDeadPaths();
    // A long cycle is followed by one more at once, never by a backlog.
    nextTick += timing.poll;
    // If a tick due at 30s ends its cycle at 95s, the next is due at 95s, not 60s, and the one
    // after at 125s.
    if (const auto now = Steady::now(); nextTick < now) nextTick = now;
  }
  logLine("shutting down: removing tunnel");
  // Routing is stopped while the device is still open, before the interface it relates to
  // disappears.
  if (routing) routing->stop();
  // A userspace device is stopped before its interface goes, so that it does not report the
  // vanished interface as a failure; a kernel interface is removed below.
  applier.Close();
  try {
    removeWGInterface(iface);
  } catch (const std::exception&) {
    logLine("shutting down: interface " + iface + " not removed: " + base::errorText(std::current_exception()));
  }
}

}  // namespace tunnel
