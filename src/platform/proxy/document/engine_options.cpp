// Reading the engine's document: every record's keys are checked against what its type allows, every
// value against its type, and every tag a record names against the records that declare it. The first
// problem ends the parse with a message that says where it is ("inbounds[0]: unknown key \"foo\"").
#include "platform/proxy/document/engine_options.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"

namespace proxy {
namespace {

using nlohmann::json;

std::string quote(std::string_view text) { return base::goQuote(text); }

// Throws without fail and is marked noreturn, so value-returning functions such as readLog and
// prefixValue may end in a call to it without a return. An empty `where` stands for the document's
// root, and then the message goes out without a prefix.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw base::Error(where.empty() ? what : where + ": " + what);
}

// Builds the position used in error messages together with item(): at("", "inbounds") gives
// "inbounds", item() makes that "inbounds[0]", and at() with "listen" then gives
// "inbounds[0].listen".
std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string item(const std::string& where, size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Words a value's type for the "want ..., not ..." messages. Whole numbers, signed or unsigned,
// share the default case.
const char* typeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_float: return "a fraction";
    default: return "a number";
  }
}

// One JSON object whose keys are checked against a fixed set before anything is read from it.
class Record {
 public:
  // Rejects a non-object before looking at its keys. `allowed` is used only while constructing and
  // is not kept, so a later get() of a key left out of the list finds nothing rather than failing.
  Record(const json& value, std::string where, std::initializer_list<std::string_view> allowed)
      : value_(value), where_(std::move(where)) {
    if (!value.is_object()) fail(where_, std::string("want an object, not ") + typeName(value));
    for (const auto& [key, unused] : value.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) fail(where_, "unknown key " + quote(key));
    }
  }

  const std::string& where() const { return where_; }
  bool has(std::string_view key) const { return value_.contains(key); }
  // Null means the key is absent. A key whose value is JSON null gives a pointer to that value
  // instead, so the readers below refuse it as the wrong type and do not treat it as missing. The
  // pointer leads into the parsed document and is good only while that lives.
  const json* get(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  // When the key is optional, a missing one and an explicit "" both come back empty, so callers
  // can't tell them apart and treat empty as "not given". With `required`, both are errors, with
  // different messages.
  std::string text(std::string_view key, bool required = false) const {
    const json* v = get(key);
    if (v == nullptr) {
      if (required) fail(where_, "missing key " + quote(key));
      return {};
    }
    if (!v->is_string()) fail(at(where_, key), std::string("want text, not ") + typeName(*v));
    std::string s = v->get<std::string>();
    if (required && s.empty()) fail(at(where_, key), "must not be empty");
    return s;
  }

  bool boolean(std::string_view key) const {
    const json* v = get(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) fail(at(where_, key), std::string("want a boolean, not ") + typeName(*v));
    return v->get<bool>();
  }

  // A missing key reads as 0, the same as an explicit 0; port() asks has() first because it has to
  // tell the two apart.
  uint64_t number(std::string_view key, uint64_t max) const {
    const json* v = get(key);
    if (v == nullptr) return 0;
    return numberValue(*v, at(where_, key), max);
  }

  // Static so that list elements, which have no key of their own, get the same check. With a max
  // of 65535, -1 fails as not a whole number from 0 to 65535, 80.5 fails likewise, and 65536
  // passes the type test but fails the range test.
  static uint64_t numberValue(const json& v, const std::string& where, uint64_t max) {
    // The sign is tested on the signed value before the conversion to uint64_t, which would
    // otherwise turn -1 into a huge positive number.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
      fail(where, std::string("want a whole number from 0 to ") + std::to_string(max) + ", not " +
                      (v.is_number() ? v.dump() : typeName(v)));
    }
    const uint64_t n = v.get<uint64_t>();
    if (n > max) fail(where, std::to_string(n) + " is out of range (0 to " + std::to_string(max) + ")");
    return n;
  }

  // A list of T read by `one(element, where of element)`. A missing key is an empty list.
  template <class T, class Fn>
  std::vector<T> list(std::string_view key, Fn one) const {
    std::vector<T> out;
    const json* v = get(key);
    if (v == nullptr) return out;
    const std::string where = at(where_, key);
    if (!v->is_array()) fail(where, std::string("want a list, not ") + typeName(*v));
    out.reserve(v->size());
    // The element's position is built here and passed along, so a bad third entry of "inbounds" is
    // reported as "inbounds[2]". `one` throws on a bad element, which abandons the whole list.
    for (size_t i = 0; i < v->size(); ++i) out.push_back(one((*v)[i], item(where, i)));
    return out;
  }

  std::vector<std::string> texts(std::string_view key) const {
    return list<std::string>(key, [](const json& e, const std::string& where) {
      if (!e.is_string()) fail(where, std::string("want text, not ") + typeName(e));
      std::string s = e.get<std::string>();
      if (s.empty()) fail(where, "must not be empty");
      return s;
    });
  }

 private:
  // A reference, not a copy: a Record must not outlive the document that parseEngineOptions holds.
  const json& value_;
  std::string where_;
};

// Host names as rules compare them: lower case, without a trailing dot.
std::string hostName(std::string text, const std::string& where, bool suffix) {
  // Just one trailing dot is dropped, and with `suffix` one leading dot too: ".Example.COM."
  // becomes "example.com". The emptiness test comes after both, so "." is refused as well as "".
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (suffix && !text.empty() && text.front() == '.') text.erase(0, 1);
  if (text.empty()) fail(where, "empty name");
  for (char& c : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // would count as control characters. As it is, they pass through unchanged; only ASCII letters
    // are lowered.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/') fail(where, "invalid name " + quote(text));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> hostNames(const Record& r, std::string_view key, bool suffix) {
  return r.list<std::string>(key, [suffix](const json& e, const std::string& where) {
    if (!e.is_string()) fail(where, std::string("want text, not ") + typeName(e));
    return hostName(e.get<std::string>(), where, suffix);
  });
}

base::IpPrefix prefixValue(const json& e, const std::string& where, bool bareAddress) {
  if (!e.is_string()) fail(where, std::string("want text, not ") + typeName(e));
  const std::string s = e.get<std::string>();
  try {
    if (bareAddress && s.find('/') == std::string::npos) {
      const base::IpAddress a = base::parseIpAddress(s);
      return {a, a.bitLength()};
    }
    return base::parseIpPrefix(s);
  } catch (const base::Error& err) {
    // The parser's error is thrown again with the position and the offending text in front, since
    // the parser knows neither.
    fail(where, "bad prefix " + quote(s) + ": " + err.what());
  }
}

std::vector<base::IpPrefix> prefixes(const Record& r, std::string_view key, bool bareAddress) {
  return r.list<base::IpPrefix>(key, [bareAddress](const json& e, const std::string& where) {
    return prefixValue(e, where, bareAddress);
  });
}

// Returns 0 only for an optional key that is absent. An explicit 0 is an error, so 0 in the result
// can't be mistaken for a configured port.
uint16_t port(const Record& r, std::string_view key, bool required) {
  if (!r.has(key)) {
    if (required) fail(r.where(), "missing key " + quote(key));
    return 0;
  }
  // number() has already capped the value at 65535, so the narrowing loses nothing.
  const auto p = static_cast<uint16_t>(r.number(key, 65535));
  if (p == 0) fail(at(r.where(), key), "port 0 is not a port");
  return p;
}

LogLevel readLog(const json& value) {
  const Record r(value, "log", {"level", "disabled", "timestamp"});
  const std::string level = r.text("level");
  // Read only for the type check: a value that is not a boolean fails, and the result is dropped.
  r.boolean("disabled");
  r.boolean("timestamp");
  if (level.empty() || level == "info") return LogLevel::Info;
  if (level == "trace") return LogLevel::Trace;
  if (level == "debug") return LogLevel::Debug;
  if (level == "warn") return LogLevel::Warn;
  // The two levels beyond "error" are accepted and fold into Error.
  if (level == "error" || level == "fatal" || level == "panic") return LogLevel::Error;
  fail("log.level", "unknown level " + quote(level));
}

// Works in two passes. The first Record allows the keys of both types together, just to read
// "type"; the branch then builds a second Record with that type's own keys, which refuses, say,
// "listen" on a tun inbound. A new key must therefore be added to both lists, or the first pass
// rejects it.
InboundOptions readInbound(const json& value, const std::string& where) {
  const std::string type = Record(value, where, {"type", "tag", "interface_name", "address", "auto_route",
                                                 "strict_route", "route_exclude_address", "listen", "listen_port",
                                                 "set_system_proxy"})
                               .text("type", true);
  InboundOptions in;
  in.type = type;
  if (type == "mixed") {
    const Record r(value, where, {"type", "tag", "listen", "listen_port", "set_system_proxy"});
    in.tag = r.text("tag", true);
    const std::string listen = r.text("listen", true);
    const auto address = base::tryParseIpAddress(listen);
    if (!address) fail(at(where, "listen"), "not an IP address: " + quote(listen));
    if (address->toString() != "127.0.0.1" && address->toString() != "::1") {
      fail(at(where, "listen"), "only 127.0.0.1 or ::1 may be listened on, not " + quote(listen) +
                                    ": the proxy takes no credentials");
    }
    in.listen = *address;
    in.listenPort = port(r, "listen_port", true);
    in.setSystemProxy = r.boolean("set_system_proxy");
  } else if (type == "tun") {
    const Record r(value, where, {"type", "tag", "interface_name", "address", "auto_route", "strict_route",
                                  "route_exclude_address"});
    in.tag = r.text("tag", true);
    in.interfaceName = r.text("interface_name", true);
    // Linux keeps interface names in 16 bytes including the terminating zero, which leaves 15.
    if (in.interfaceName.size() > 15) fail(at(where, "interface_name"), "longer than 15 bytes");
    in.address = prefixes(r, "address", false);
    if (in.address.empty()) fail(where, "a tun inbound needs at least one address");
    in.autoRoute = r.boolean("auto_route");
    in.strictRoute = r.boolean("strict_route");
    in.routeExcludeAddress = prefixes(r, "route_exclude_address", false);
  } else {
    fail(at(where, "type"), "unknown inbound type " + quote(type));
  }
  return in;
}

// The same two passes as readInbound: "server" gets through the first Record for either type, but
// on a direct outbound the second one reports it as an unknown key.
OutboundOptions readOutbound(const json& value, const std::string& where) {
  const std::string type = Record(value, where, {"type", "tag", "server", "server_port"}).text("type", true);
  OutboundOptions out;
  out.type = type;
  if (type == "direct") {
    const Record r(value, where, {"type", "tag"});
    out.tag = r.text("tag", true);
  } else if (type == "socks") {
    const Record r(value, where, {"type", "tag", "server", "server_port"});
    out.tag = r.text("tag", true);
    const std::string server = r.text("server", true);
    const auto address = base::tryParseIpAddress(server);
    if (!address) fail(at(where, "server"), "not an IP address: " + quote(server));
    out.server = *address;
    out.serverPort = port(r, "server_port", true);
  } else {
    fail(at(where, "type"), "unknown outbound type " + quote(type));
  }
  return out;
}

// Two passes again, as in readInbound. Whether `detour` names a real outbound can't be decided
// here; checkReferences does it once the outbounds have been read.
DnsServerOptions readDnsServer(const json& value, const std::string& where) {
  const std::string type =
      Record(value, where, {"type", "tag", "server", "path", "detour", "inet4_range"}).text("type", true);
  DnsServerOptions s;
  s.type = type;
  if (type == "https") {
    const Record r(value, where, {"type", "tag", "server", "path", "detour"});
    s.tag = r.text("tag", true);
    s.server = r.text("server", true);
    s.path = r.text("path");
    // The path may be left out, in which case it stays empty; no default is filled in here.
    if (!s.path.empty() && s.path.front() != '/') fail(at(where, "path"), "must start with \"/\"");
    s.detour = r.text("detour");
  } else if (type == "fakeip") {
    const Record r(value, where, {"type", "tag", "inet4_range"});
    s.tag = r.text("tag", true);
    // Fetched with get() because prefixValue needs the JSON value itself, and the null pointer has
    // to be caught before it is dereferenced.
    const json* range = r.get("inet4_range");
    if (range == nullptr) fail(where, "missing key \"inet4_range\"");
    s.inet4Range = prefixValue(*range, at(where, "inet4_range"), false);
    // Only the address family is checked here. The range's size is left to FakeIpPool, whose
    // constructor throws for prefixes longer than 30 bits.
    if (!s.inet4Range.address.is4()) fail(at(where, "inet4_range"), "not an IPv4 prefix");
  } else {
    fail(at(where, "type"), "unknown DNS server type " + quote(type));
  }
  return s;
}

// Only "server" is required: a rule without any condition is accepted.
DnsRuleOptions readDnsRule(const json& value, const std::string& where) {
  const Record r(value, where, {"domain_suffix", "domain", "rule_set", "invert", "server"});
  DnsRuleOptions rule;
  rule.domainSuffix = hostNames(r, "domain_suffix", true);
  rule.domain = hostNames(r, "domain", false);
  rule.ruleSet = r.texts("rule_set");
  rule.invert = r.boolean("invert");
  rule.server = r.text("server", true);
  return rule;
}

DnsOptions readDns(const json& value) {
  const Record r(value, "dns", {"servers", "rules", "final"});
  DnsOptions dns;
  dns.servers = r.list<DnsServerOptions>("servers", readDnsServer);
  dns.rules = r.list<DnsRuleOptions>("rules", readDnsRule);
  dns.final = r.text("final");
  return dns;
}

// Reads the conditions first, then settles the action. On return `outbound` is non-empty exactly
// when `action` is "route", which lets checkReferences look at `outbound` alone.
RouteRuleOptions readRouteRule(const json& value, const std::string& where) {
  const Record r(value, where, {"protocol", "domain", "domain_suffix", "rule_set", "ip_cidr", "process_name", "network",
                                "port", "invert", "action", "outbound"});
  RouteRuleOptions rule;
  rule.protocol = r.text("protocol");
  rule.domain = hostNames(r, "domain", false);
  rule.domainSuffix = hostNames(r, "domain_suffix", true);
  rule.ruleSet = r.texts("rule_set");
  rule.ipCidr = prefixes(r, "ip_cidr", true);
  rule.processName = r.texts("process_name");
  // The parameter `at` hides the function at() inside this lambda; it is the element's position.
  // Comparing a JSON value that is not text with "tcp" is simply false, so a 6 ends in the failure
  // below, and dump() can print it whatever its type.
  rule.network = r.list<Network>("network", [](const json& e, const std::string& at) {
    if (e == "tcp") return Network::Tcp;
    if (e == "udp") return Network::Udp;
    fail(at, "want \"tcp\" or \"udp\", not " + e.dump());
  });
  rule.port = r.list<uint16_t>("port", [](const json& e, const std::string& at) {
    const auto p = static_cast<uint16_t>(Record::numberValue(e, at, 65535));
    if (p == 0) fail(at, "port 0 is not a port");
    return p;
  });
  rule.invert = r.boolean("invert");
  rule.action = r.text("action");
  rule.outbound = r.text("outbound");
  // The short form: {"outbound": "x"} means action "route". This has to run before the checks
  // below, which would otherwise refuse the empty action.
  if (rule.action.empty() && !rule.outbound.empty()) rule.action = "route";
  if (rule.action == "route") {
    if (rule.outbound.empty()) fail(where, "a rule needs an outbound or an action");
  } else if (rule.action == "reject" || rule.action == "sniff" || rule.action == "hijack-dns") {
    if (!rule.outbound.empty()) fail(at(where, "outbound"), "action " + quote(rule.action) + " takes no outbound");
  } else if (rule.action.empty()) {
    fail(where, "a rule needs an outbound or an action");
  } else {
    fail(at(where, "action"), "unknown action " + quote(rule.action));
  }
  return rule;
}

// "type" and "format" each accept a single value for now, but must still be written out. The file
// at `path` is not opened here.
RuleSetOptions readRuleSet(const json& value, const std::string& where) {
  const Record r(value, where, {"tag", "type", "format", "path"});
  RuleSetOptions set;
  set.tag = r.text("tag", true);
  set.type = r.text("type", true);
  if (set.type != "local") fail(at(where, "type"), "unknown rule-set type " + quote(set.type) + " (want \"local\")");
  set.format = r.text("format", true);
  if (set.format != "binary") fail(at(where, "format"), "unknown rule-set format " + quote(set.format) + " (want \"binary\")");
  set.path = r.text("path", true);
  return set;
}

RouteOptions readRoute(const json& value) {
  const Record r(value, "route", {"rules", "rule_set", "final", "auto_detect_interface"});
  RouteOptions route;
  route.rules = r.list<RouteRuleOptions>("rules", readRouteRule);
  route.ruleSet = r.list<RuleSetOptions>("rule_set", readRuleSet);
  route.final = r.text("final");
  route.autoDetectInterface = r.boolean("auto_detect_interface");
  return route;
}

// Tags must be unique within their kind; the set of them is returned for the reference checks.
template <class T>
std::set<std::string> uniqueTags(const std::vector<T>& records, const std::string& where) {
  // The later of two equal tags is the one reported: with tags a, b, a under "outbounds", the
  // message points at "outbounds[2]".
  std::set<std::string> tags;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!tags.insert(records[i].tag).second) fail(item(where, i), "tag " + quote(records[i].tag) + " is used twice");
  }
  return tags;
}

void mustName(const std::set<std::string>& tags, const std::string& tag, const std::string& where, const char* kind) {
  if (tags.count(tag) == 0) fail(where, "no " + std::string(kind) + " has the tag " + quote(tag));
}

// Runs after everything has been read, because records refer to one another across sections: DNS
// servers name outbounds, which are read later, and DNS rules name rule sets from the route
// section.
void checkReferences(const EngineOptions& o) {
  // Called for the duplicate check alone; no record refers to an inbound by tag, so the set is
  // dropped.
  uniqueTags(o.inbounds, "inbounds");
  const auto outbounds = uniqueTags(o.outbounds, "outbounds");
  const auto ruleSets = uniqueTags(o.route.ruleSet, "route.rule_set");
  for (size_t i = 0; i < o.route.rules.size(); ++i) {
    const auto& rule = o.route.rules[i];
    const std::string where = item("route.rules", i);
    // Empty for the actions that take no outbound, as readRouteRule ensures.
    if (!rule.outbound.empty()) mustName(outbounds, rule.outbound, where + ".outbound", "outbound");
    for (size_t k = 0; k < rule.ruleSet.size(); ++k) {
      mustName(ruleSets, rule.ruleSet[k], item(where + ".rule_set", k), "rule set");
    }
  }
  if (!o.route.final.empty()) mustName(outbounds, o.route.final, "route.final", "outbound");
  // Without a "dns" section there are no servers or DNS rules to check. Checks that concern the
  // route must stay above this line.
  if (!o.hasDns) return;
  const auto servers = uniqueTags(o.dns.servers, "dns.servers");
  for (size_t i = 0; i < o.dns.servers.size(); ++i) {
    const auto& s = o.dns.servers[i];
    if (!s.detour.empty()) mustName(outbounds, s.detour, item("dns.servers", i) + ".detour", "outbound");
  }
  for (size_t i = 0; i < o.dns.rules.size(); ++i) {
    const auto& rule = o.dns.rules[i];
    const std::string where = item("dns.rules", i);
    // Needs no test for emptiness, unlike the optional tags: readDnsRule requires "server".
    mustName(servers, rule.server, where + ".server", "DNS server");
    for (size_t k = 0; k < rule.ruleSet.size(); ++k) {
      mustName(ruleSets, rule.ruleSet[k], item(where + ".rule_set", k), "rule set");
    }
  }
  if (!o.dns.final.empty()) mustName(servers, o.dns.final, "dns.final", "DNS server");
}

}  // namespace

// Parses the text, reads section by section into a fresh EngineOptions and checks the references
// last. Any problem throws base::Error, so a caller gets either a complete set of options or none.
std::shared_ptr<const EngineOptions> parseEngineOptions(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& err) {
    // The library's exception is turned into base::Error, the type that fail() throws too, so
    // callers have one type to catch.
    throw base::Error(std::string("not a JSON document: ") + err.what());
  }
  const Record root(doc, "", {"log", "dns", "inbounds", "outbounds", "route"});
  auto options = std::make_shared<EngineOptions>();
  if (const json* log = root.get("log")) options->logLevel = readLog(*log);
  if (const json* dns = root.get("dns")) {
    // Set by the section's presence, even when it is empty: "dns": {} still counts as having DNS.
    options->hasDns = true;
    options->dns = readDns(*dns);
  }
  options->inbounds = root.list<InboundOptions>("inbounds", readInbound);
  options->outbounds = root.list<OutboundOptions>("outbounds", readOutbound);
  if (const json* route = root.get("route")) options->route = readRoute(*route);
  // A missing list and an empty one both arrive here as an empty vector, so one test covers both.
  if (options->inbounds.empty()) fail("inbounds", "at least one inbound is needed");
  if (options->outbounds.empty()) fail("outbounds", "at least one outbound is needed");
  checkReferences(*options);
  return options;
}

}  // namespace proxy
