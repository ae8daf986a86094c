// The engine's configuration document as values: what parseEngineOptions accepts after checking every
// key, every value's type and every reference between records. Lists keep the document's order; the
// router and the listeners are built from this alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };

struct DnsServerOptions {
  std::string type;  // "https" or "fakeip"
  std::string tag;
  std::string server;  // https: the resolver's address
  std::string path;    // https: the request path; empty for the usual one
  std::string detour;  // an outbound tag, or empty
  base::IpPrefix inet4Range;  // fakeip: the pool of fake addresses
};

struct DnsRuleOptions {
  std::vector<std::string> domainSuffix;
  std::vector<std::string> domain;
  std::vector<std::string> ruleSet;
  bool invert = false;
  std::string server;  // a DNS server tag
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final;  // a DNS server tag
};

struct InboundOptions {
  std::string type;  // "mixed" or "tun"
  std::string tag;
  // tun
  std::string interfaceName;
  std::vector<base::IpPrefix> address;
  bool autoRoute = false;
  bool strictRoute = false;
  std::vector<base::IpPrefix> routeExcludeAddress;
  // mixed
  base::IpAddress listen;
  uint16_t listenPort = 0;
  bool setSystemProxy = false;
};

struct OutboundOptions {
  std::string type;  // "direct" or "socks"
  std::string tag;
  base::IpAddress server;  // socks
  uint16_t serverPort = 0;
};

struct RouteRuleOptions {
  std::string protocol;  // a sniffed protocol such as "dns"
  std::vector<std::string> domain;         // lower case, no trailing dot
  std::vector<std::string> domainSuffix;   // lower case, no leading or trailing dot
  std::vector<std::string> ruleSet;        // rule-set tags declared in RouteOptions::ruleSet
  std::vector<base::IpPrefix> ipCidr;      // a bare address is read as a prefix of its full length
  std::vector<std::string> processName;
  std::vector<Network> network;
  std::vector<uint16_t> port;
  bool invert = false;
  std::string action;    // "reject", "route", "sniff", "hijack-dns"; empty with an outbound means "route"
  std::string outbound;  // an outbound tag
};

struct RuleSetOptions {
  std::string tag;
  std::string type;    // "local"
  std::string format;  // "binary"
  std::string path;
};

struct RouteOptions {
  std::vector<RouteRuleOptions> rules;
  std::vector<RuleSetOptions> ruleSet;
  std::string final;  // an outbound tag; empty: the first outbound
  bool autoDetectInterface = false;
};

struct EngineOptions {
  LogLevel logLevel = LogLevel::Info;
  bool hasDns = false;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
};

// Parses the document's JSON text against the registry of inbound, outbound and DNS server types.
// Throws base::Error naming what it cannot accept (an unknown type or key, a wrong value type, a
// reference to a tag that does not exist).
std::shared_ptr<const EngineOptions> parseEngineOptions(std::string_view json);

}  // namespace proxy
