// Compiling a routing profile into the proxy engine's document.
#include "tarnwick/routing/engine_config.hpp"

#include <algorithm>
#include <set>

#include "platform/base/error.hpp"
#include "tarnwick/routing/policy.hpp"

namespace routing {
namespace {

constexpr const char* TagDirect = "direct";
constexpr const char* TagWorkerEgress = "worker-egress";
constexpr const char* TagManagedExit = "managed-exit";
constexpr const char* TagDNSDirect = "dns-direct";
constexpr const char* TagDNSFakeIP = "dns-fakeip";
constexpr const char* FakeIPRange = "198.18.0.0/15";
constexpr const char* ProxyListenAddress = "127.0.0.1";

// The outbound an action leaves through; empty for one that has none.
std::string outboundTag(pb::RouteAction action) {
  switch (action) {
    case pb::ROUTE_ACTION_DIRECT:
    case pb::ROUTE_ACTION_PRIVATE_NETWORK:
      return TagDirect;
    case pb::ROUTE_ACTION_WORKER_EGRESS:
      return TagWorkerEgress;
    case pb::ROUTE_ACTION_MANAGED_EXIT:
      return TagManagedExit;
    default:
      return "";
  }
}

// Whether the action's traffic leaves through a proxy, which is when its names may get fake addresses.
bool actionProxies(pb::RouteAction action) {
  return action == pb::ROUTE_ACTION_WORKER_EGRESS || action == pb::ROUTE_ACTION_MANAGED_EXIT;
}

// The enumeration's name, or its number for a value the schema does not know.
std::string actionName(pb::RouteAction action) {
  if (pb::RouteAction_IsValid(action)) return pb::RouteAction_Name(action);
  return std::to_string(static_cast<int>(action));
}

std::vector<std::string> geositeTags(const pb::RouteMatch& m) {
  std::vector<std::string> tags;
  for (const auto& tag : m.geosites()) tags.push_back("geosite-" + tag);
  return tags;
}

std::vector<std::string> geoipTags(const pb::RouteMatch& m) {
  std::vector<std::string> tags;
  for (const auto& tag : m.geoips()) tags.push_back("geoip-" + tag);
  return tags;
}

template <class List>
std::vector<std::string> strings(const List& list) {
  return {list.begin(), list.end()};
}

// `dir` and `name` joined by a slash and cleaned lexically: repeated slashes, "." and resolvable ".."
// elements go, so that one directory always gives one spelling of each path.
std::string slashJoin(const std::string& dir, const std::string& name) {
  const std::string joined = dir.empty() ? name : dir + "/" + name;
  const bool rooted = joined.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

pb::RouteRule rulesetUpdateRule() {
  pb::RouteRule rule;
  for (const auto& suffix : RulesetUpstreamSuffixes()) rule.mutable_match()->add_domain_suffixes(suffix);
  rule.set_action(pb::ROUTE_ACTION_WORKER_EGRESS);
  return rule;
}

EngineOutbound socksOutbound(const char* tag, const SocksEndpoint& endpoint) {
  return {"socks", tag, endpoint.Addr.toString(), endpoint.Port};
}

}  // namespace

EngineMode EngineModeFor(pb::TakeoverMode takeover) {
  return takeover == pb::TAKEOVER_MODE_TUN ? ModeTUN : ModeSystemProxy;
}

const std::vector<std::string>& RulesetUpstreamSuffixes() {
  static const std::vector<std::string> suffixes{"github.com", "githubusercontent.com", "jsdelivr.net"};
  return suffixes;
}

const std::vector<std::string>& DefaultFakeIPExclusions() {
  static const std::vector<std::string> exclusions{"local", "localhost", "lan", "home.arpa", "internal", "arpa"};
  return exclusions;
}

std::optional<SocksEndpoint> WorkerEgressFor(const pb::NetworkConfig& cfg, const std::string& ownNodeRef) {
  for (const auto& peer : cfg.peers()) {
    if (peer.node_ref() == ownNodeRef) continue;
    // The field is wider than a port; a value that does not fit is no egress at all rather than a
    // truncated port that may belong to something else.
    if (peer.egress_socks_port() == 0 || peer.egress_socks_port() > 65535) continue;
    const auto addr = base::tryParseIpAddress(peer.overlay_ip());
    if (!addr) continue;
    return SocksEndpoint{*addr, static_cast<std::uint16_t>(peer.egress_socks_port())};
  }
  return std::nullopt;
}

EngineRouteRule compileRule(const pb::RouteRule& rule) {
  const pb::RouteMatch& m = rule.match();
  EngineRouteRule out;
  out.Domain = strings(m.domains());
  out.DomainSuffix = strings(m.domain_suffixes());
  out.RuleSet = geositeTags(m);
  for (auto& tag : geoipTags(m)) out.RuleSet.push_back(std::move(tag));
  out.IPCIDR = strings(m.cidrs());
  out.ProcessName = strings(m.processes());
  out.Network = strings(m.protocols());
  out.Port.assign(m.ports().begin(), m.ports().end());
  out.Invert = m.invert();
  if (rule.action() == pb::ROUTE_ACTION_BLOCK) {
    out.Action = "reject";
    return out;
  }
  out.Outbound = outboundTag(rule.action());
  if (out.Outbound.empty()) throw base::Error("action " + actionName(rule.action()) + " has no outbound");
  return out;
}

std::vector<EngineRuleSet> ruleSetRefs(const std::vector<pb::RouteRule>& rules, const std::string& dir) {
  std::set<std::string> tags;  // byte order
  for (const auto& rule : rules) {
    for (auto& tag : geositeTags(rule.match())) tags.insert(std::move(tag));
    for (auto& tag : geoipTags(rule.match())) tags.insert(std::move(tag));
  }
  std::vector<EngineRuleSet> refs;
  for (const auto& tag : tags) refs.push_back({tag, "local", "binary", slashJoin(dir, tag + ".srs")});
  return refs;
}

EngineDNS compileTUNDNS(const std::vector<pb::RouteRule>& rules, pb::RouteAction defaultAction,
                        const EngineOptions& options) {
  EngineDNS dns;
  const std::string doh = options.DirectDoHServer.empty() ? std::string(BuiltinDoHResolver) : options.DirectDoHServer;
  dns.Servers.push_back({.Type = "https", .Tag = TagDNSDirect, .Server = doh, .Detour = TagDirect});
  dns.Servers.push_back({.Type = "fakeip", .Tag = TagDNSFakeIP, .Inet4Range = FakeIPRange});

  EngineDNSRule exclusions{.DomainSuffix = DefaultFakeIPExclusions(), .Server = TagDNSDirect};
  exclusions.DomainSuffix.insert(exclusions.DomainSuffix.end(), options.ExtraFakeIPExclusions.begin(),
                                 options.ExtraFakeIPExclusions.end());
  dns.Rules.push_back(std::move(exclusions));

  for (const auto& rule : rules) {
    const pb::RouteMatch& m = rule.match();
    if (m.domains_size() + m.domain_suffixes_size() + m.geosites_size() == 0) continue;
    dns.Rules.push_back({.DomainSuffix = strings(m.domain_suffixes()),
                         .Domain = strings(m.domains()),
                         .RuleSet = geositeTags(m),
                         .Invert = m.invert(),
                         .Server = actionProxies(rule.action()) ? TagDNSFakeIP : TagDNSDirect});
  }
  dns.Final = actionProxies(defaultAction) ? TagDNSFakeIP : TagDNSDirect;
  return dns;
}

EngineConfig CompileEngine(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs,
                           const EngineOptions& options) {
  std::vector<pb::RouteRule> rules = FlattenRules(profile, packs);
  const pb::RoutingMode tier = profile.mode();
  if (tier == pb::ROUTING_MODE_WORKSPACE_ONLY) {
    throw base::Error("networkpolicy: workspace-only mode runs on WireGuard alone; there is no engine config to compile");
  }
  if (tier == pb::ROUTING_MODE_GLOBAL && !options.GlobalUnlocked) {
    throw base::Error(
        "networkpolicy: global mode is gated on quota/concurrency/anomaly protections being live (\u00a77.6 \u2462)");
  }
  if (!options.WorkerEgress) throw base::Error("networkpolicy: worker egress endpoint is required");
  if (!options.PrivateSubnet) throw base::Error("networkpolicy: private subnet is required");
  rules.push_back(rulesetUpdateRule());

  EngineConfig doc;
  doc.Log.Level = "warn";
  doc.Route.Final = outboundTag(DefaultAction(tier));
  doc.Route.AutoDetectInterface = true;
  const std::string subnet = options.PrivateSubnet->toString();

  if (options.Mode == ModeTUN) {
    doc.Route.Rules.push_back({.Action = "sniff"});
    doc.Route.Rules.push_back({.Protocol = "dns", .Action = "hijack-dns"});
  }
  // Workspace traffic is left to the WireGuard routes.
  doc.Route.Rules.push_back({.IPCIDR = {subnet}, .Outbound = TagDirect});
  bool wantsManagedExit = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    try {
      doc.Route.Rules.push_back(compileRule(rules[i]));
    } catch (...) {
      throw base::wrapError("networkpolicy: rule " + std::to_string(i), std::current_exception());
    }
    wantsManagedExit = wantsManagedExit || doc.Route.Rules.back().Outbound == TagManagedExit;
  }
  if (wantsManagedExit && !options.ManagedExit) {
    throw base::Error(
        "networkpolicy: a rule targets the managed exit but no exit endpoint is configured (exit entitlement is P3)");
  }
  doc.Route.RuleSet = ruleSetRefs(rules, options.RulesetDir);

  doc.Outbounds.push_back({.Type = "direct", .Tag = TagDirect});
  doc.Outbounds.push_back(socksOutbound(TagWorkerEgress, *options.WorkerEgress));
  if (options.ManagedExit) doc.Outbounds.push_back(socksOutbound(TagManagedExit, *options.ManagedExit));

  switch (options.Mode) {
    case ModeSystemProxy:
      if (options.ProxyListenPort == 0) throw base::Error("networkpolicy: system-proxy mode needs a listen port");
      doc.Inbounds.push_back({.Type = "mixed",
                              .Tag = "proxy-in",
                              .Listen = ProxyListenAddress,
                              .ListenPort = options.ProxyListenPort,
                              .SetSystemProxy = !options.NoSystemProxy});
      break;
    case ModeTUN:
      doc.Inbounds.push_back({.Type = "tun",
                              .Tag = "tun-in",
                              .InterfaceName = TunInterfaceName,
                              .Address = {TunAddress},
                              .AutoRoute = true,
                              .StrictRoute = true,
                              .RouteExcludeAddress = {subnet}});
      doc.DNS = compileTUNDNS(rules, DefaultAction(tier), options);
      break;
    default:
      throw base::Error("networkpolicy: unknown engine mode " + std::to_string(static_cast<int>(options.Mode)));
  }
  return doc;
}

}  // namespace routing
