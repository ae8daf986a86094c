// The daemon's engine document, compiled from what the device has on every tick.
#include "tarnwick/routing/route_config.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/base/error.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace routing {
namespace {

// The port after an address, 1 to 65535 in plain decimal; nothing when `text` is not one.
std::optional<std::uint16_t> portNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '0' || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "address", "IPv4:port" or "[IPv6]:port" in the form the engine reads; nothing when `text` is none of them.
std::optional<std::string> resolverAddress(std::string_view text) {
  if (const auto bare = base::tryParseIpAddress(text); bare && text.find('%') == std::string_view::npos) {
    return bare->toString();
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = portNumber(text.substr(colon + 1));
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto address = base::tryParseIpAddress(host);
  if (!port || !address || host.find('%') != std::string_view::npos || address->is6() != bracketed) return std::nullopt;
  const std::string shown = address->toString();
  return (bracketed ? "[" + shown + "]" : shown) + ":" + std::to_string(*port);
}

// The DNS-over-HTTPS server of TUN mode's direct lookups from TARNWICK_DOH_SERVER; empty (the built-in
// resolver) when unset or empty.
std::string dohServerSetting() {
  const char* given = std::getenv("TARNWICK_DOH_SERVER");
  if (given == nullptr || *given == '\0') return "";
  const auto server = resolverAddress(given);
  if (!server) {
    throw base::Error("TARNWICK_DOH_SERVER " + cmd::quote(given) +
                      " is not an IP address with an optional port (192.0.2.1, 192.0.2.1:8443 or [2001:db8::1]:8443)");
  }
  return *server;
}

}  // namespace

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
  if (options.Mode == ModeTUN) options.DirectDoHServer = dohServerSetting();
  return CompileEngine(profile, BuiltinPacks(), options);
}

}  // namespace routing
