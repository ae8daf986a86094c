// The engine document's text form. The runner compares these bytes to decide whether anything changed,
// so every key is written in a fixed order and nothing depends on map iteration or the clock.
#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "tarnwick/routing/engine_config.hpp"

namespace routing {
namespace {

using Json = nlohmann::ordered_json;

// The optional keys: written only when the value is not empty, zero or false.
void putText(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
void putFlag(Json& j, const char* key, bool value) {
  if (value) j[key] = true;
}
template <class T>
void putNumber(Json& j, const char* key, T value) {
  if (value != 0) j[key] = value;
}
template <class T>
void putList(Json& j, const char* key, const std::vector<T>& value) {
  if (!value.empty()) j[key] = value;
}

Json toJson(const EngineDNSServer& s) {
  Json j{{"type", s.Type}, {"tag", s.Tag}};
  putText(j, "server", s.Server);
  putText(j, "path", s.Path);
  putText(j, "detour", s.Detour);
  putText(j, "inet4_range", s.Inet4Range);
  return j;
}

Json toJson(const EngineDNSRule& r) {
  Json j = Json::object();
  putList(j, "domain_suffix", r.DomainSuffix);
  putList(j, "domain", r.Domain);
  putList(j, "rule_set", r.RuleSet);
  putFlag(j, "invert", r.Invert);
  j["server"] = r.Server;
  return j;
}

Json toJson(const EngineDNS& d) {
  Json servers = Json::array();
  for (const auto& s : d.Servers) servers.push_back(toJson(s));
  Json rules = Json::array();
  for (const auto& r : d.Rules) rules.push_back(toJson(r));
  return Json{{"servers", servers}, {"rules", rules}, {"final", d.Final}};
}

Json toJson(const EngineInbound& in) {
  Json j{{"type", in.Type}, {"tag", in.Tag}};
  putText(j, "interface_name", in.InterfaceName);
  putList(j, "address", in.Address);
  putFlag(j, "auto_route", in.AutoRoute);
  putFlag(j, "strict_route", in.StrictRoute);
  putList(j, "route_exclude_address", in.RouteExcludeAddress);
  putText(j, "listen", in.Listen);
  putNumber(j, "listen_port", in.ListenPort);
  putFlag(j, "set_system_proxy", in.SetSystemProxy);
  return j;
}

Json toJson(const EngineOutbound& out) {
  Json j{{"type", out.Type}, {"tag", out.Tag}};
  putText(j, "server", out.Server);
  putNumber(j, "server_port", out.ServerPort);
  return j;
}

Json toJson(const EngineRouteRule& r) {
  Json j = Json::object();
  putText(j, "protocol", r.Protocol);
  putList(j, "domain", r.Domain);
  putList(j, "domain_suffix", r.DomainSuffix);
  putList(j, "rule_set", r.RuleSet);
  putList(j, "ip_cidr", r.IPCIDR);
  putList(j, "process_name", r.ProcessName);
  putList(j, "network", r.Network);
  putList(j, "port", r.Port);
  putFlag(j, "invert", r.Invert);
  putText(j, "action", r.Action);
  putText(j, "outbound", r.Outbound);
  return j;
}

Json toJson(const EngineRuleSet& s) {
  return Json{{"tag", s.Tag}, {"type", s.Type}, {"format", s.Format}, {"path", s.Path}};
}

Json toJson(const EngineRoute& route) {
  Json rules = Json::array();
  for (const auto& r : route.Rules) rules.push_back(toJson(r));
  Json j{{"rules", rules}};
  if (!route.RuleSet.empty()) {
    Json sets = Json::array();
    for (const auto& s : route.RuleSet) sets.push_back(toJson(s));
    j["rule_set"] = sets;
  }
  j["final"] = route.Final;
  j["auto_detect_interface"] = route.AutoDetectInterface;
  return j;
}

}  // namespace

std::string EngineConfig::JSON() const {
  Json doc{{"log", Json{{"level", Log.Level}}}};
  if (DNS) doc["dns"] = toJson(*DNS);
  Json inbounds = Json::array();
  for (const auto& in : Inbounds) inbounds.push_back(toJson(in));
  doc["inbounds"] = inbounds;
  Json outbounds = Json::array();
  for (const auto& out : Outbounds) outbounds.push_back(toJson(out));
  doc["outbounds"] = outbounds;
  doc["route"] = toJson(Route);
  try {
    return doc.dump(2);
  } catch (const Json::exception& e) {
    throw base::Error(std::string("engine config: ") + e.what());
  }
}

}  // namespace routing
