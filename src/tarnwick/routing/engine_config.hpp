// The proxy engine's configuration document and its compiler: a routing profile, the pack table and the
// device's options in, one complete JSON document out, the same bytes for the same inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "tarnwick/routing/packs.hpp"

namespace routing {

// How the engine captures traffic. Other values may arrive from callers and are refused by the compiler.
enum EngineMode : int {
  ModeSystemProxy = 0,  // a local mixed HTTP/SOCKS proxy, also set as the system proxy
  ModeTUN = 1,          // a TUN interface with automatic routes and a DNS section
};

// ModeTUN for TUN takeover, ModeSystemProxy for every other value.
EngineMode EngineModeFor(pb::TakeoverMode takeover);

// The local proxy's port in system-proxy mode.
inline constexpr std::uint16_t DefaultProxyPort = 7890;

// The capture's interface in TUN mode.
inline constexpr const char* TunInterfaceName = "tarnwick-tun";
// Its address, a /30, and the other address of that /30: one that only the interface leads to.
inline constexpr const char* TunAddress = "172.19.0.1/30";
inline constexpr const char* TunPeerAddress = "172.19.0.2";

// The public DNS-over-HTTPS resolver, by IPv4 address, that TUN mode uses for real lookups when the
// options name none.
inline constexpr std::string_view BuiltinDoHResolver = "1.1.1.1";

// Domain suffixes of the hosts that serve rule-set data (a code-hosting service, its raw-content
// domain and an open-source package CDN): always sent through the worker, so that fetching new data
// works wherever the direct path is filtered.
const std::vector<std::string>& RulesetUpstreamSuffixes();

// Local names that never get fake addresses in TUN mode, in this order.
const std::vector<std::string>& DefaultFakeIPExclusions();

// A SOCKS server's address and port.
struct SocksEndpoint {
  base::IpAddress Addr;
  std::uint16_t Port = 0;
  bool operator==(const SocksEndpoint&) const = default;
};

// The compiler's inputs besides the profile and the pack table.
struct EngineOptions {
  EngineMode Mode = ModeSystemProxy;
  std::optional<SocksEndpoint> WorkerEgress;
  std::optional<SocksEndpoint> ManagedExit;
  std::optional<base::IpPrefix> PrivateSubnet;
  std::uint16_t ProxyListenPort = 0;
  bool NoSystemProxy = false;
  std::string DirectDoHServer;  // empty: BuiltinDoHResolver
  std::vector<std::string> ExtraFakeIPExclusions;
  std::string RulesetDir;
  bool GlobalUnlocked = false;
};

// The document's records. Each lists its fields in the order their keys are written; the JSON text
// leaves out the optional keys whose value is empty, zero or false.
struct EngineLog {
  std::string Level;
  bool operator==(const EngineLog&) const = default;
};

struct EngineDNSServer {
  std::string Type, Tag;                         // always written
  std::string Server, Path, Detour, Inet4Range;  // optional
  bool operator==(const EngineDNSServer&) const = default;
};

struct EngineDNSRule {
  std::vector<std::string> DomainSuffix, Domain, RuleSet;  // optional
  bool Invert = false;                                     // optional
  std::string Server;                                      // always written
  bool operator==(const EngineDNSRule&) const = default;
};

struct EngineDNS {
  std::vector<EngineDNSServer> Servers;
  std::vector<EngineDNSRule> Rules;
  std::string Final;
  bool operator==(const EngineDNS&) const = default;
};

struct EngineInbound {
  std::string Type, Tag;  // always written; the rest optional
  std::string InterfaceName;
  std::vector<std::string> Address;
  bool AutoRoute = false;
  bool StrictRoute = false;
  std::vector<std::string> RouteExcludeAddress;
  std::string Listen;
  std::uint16_t ListenPort = 0;
  bool SetSystemProxy = false;
  bool operator==(const EngineInbound&) const = default;
};

struct EngineOutbound {
  std::string Type, Tag;  // always written
  std::string Server;     // optional
  std::uint16_t ServerPort = 0;
  bool operator==(const EngineOutbound&) const = default;
};

struct EngineRouteRule {  // every field optional
  std::string Protocol;
  std::vector<std::string> Domain, DomainSuffix, RuleSet, IPCIDR, ProcessName, Network;
  std::vector<std::uint32_t> Port;
  bool Invert = false;
  std::string Action, Outbound;
  bool operator==(const EngineRouteRule&) const = default;
};

struct EngineRuleSet {  // every field always written
  std::string Tag, Type, Format, Path;
  bool operator==(const EngineRuleSet&) const = default;
};

struct EngineRoute {
  std::vector<EngineRouteRule> Rules;  // always written
  std::vector<EngineRuleSet> RuleSet;  // optional
  std::string Final;
  bool AutoDetectInterface = false;  // always written
  bool operator==(const EngineRoute&) const = default;
};

struct EngineConfig {
  EngineLog Log;
  std::optional<EngineDNS> DNS;  // TUN mode only
  std::vector<EngineInbound> Inbounds;
  std::vector<EngineOutbound> Outbounds;
  EngineRoute Route;

  // The document's text: keys in record order, two-space indent, deterministic. Throws base::Error
  // when a text of the document cannot be written as JSON (it is not UTF-8).
  std::string JSON() const;
  bool operator==(const EngineConfig&) const = default;
};

// The first peer other than `ownNodeRef`, in configuration order, that publishes a SOCKS egress port
// and has an overlay address that parses. A port that does not fit 16 bits counts as no egress.
std::optional<SocksEndpoint> WorkerEgressFor(const pb::NetworkConfig& cfg, const std::string& ownNodeRef);

// One profile rule as an engine route rule. Throws base::Error "action <name> has no outbound" for an
// action that names no outbound.
EngineRouteRule compileRule(const pb::RouteRule& rule);

// The distinct "geosite-"/"geoip-" tags the rules name, sorted, as local binary files in `dir`.
std::vector<EngineRuleSet> ruleSetRefs(const std::vector<pb::RouteRule>& rules, const std::string& dir);

// TUN mode's DNS section: proxied host rules get fake addresses, everything else resolves for real.
EngineDNS compileTUNDNS(const std::vector<pb::RouteRule>& rules, pb::RouteAction defaultAction,
                        const EngineOptions& options);

// The whole document. Throws base::Error "networkpolicy: ..." at the first problem; no partial
// document ever comes back.
EngineConfig CompileEngine(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs,
                           const EngineOptions& options);

}  // namespace routing
