// The router: the document's route rules compiled once, then asked for every connection and datagram
// which outbound takes it, or whether it is refused. Rules are tried in order and the first that matches
// decides; none matching leaves the decision to "final".
//
// Within one rule the conditions form groups that must all hold: the host group (domain, domain_suffix
// and the domain items of its rule sets), the address group (ip_cidr and the address items of its rule
// sets), the process names, the networks and the ports; "invert" negates the rule's whole result. A
// destination given by name alone never satisfies an address group, since nothing is resolved to decide a
// rule, and one given by address alone never satisfies a host group; a captured connection whose name was
// sniffed has both, and either group may match it. An IPv4-mapped IPv6 address is matched as the
// IPv4 address it stands for.
//
// Before any rule, the unspecified address (0.0.0.0 or ::, mapped or not) is refused: as a destination
// it reaches this machine itself, which no rule written for the loopback addresses would then hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/protocol/destination.hpp"
#include "platform/proxy/ruleset/address_set.hpp"
#include "platform/proxy/ruleset/domain_matcher.hpp"

namespace proxy {

// What a connection asks the router about. The process name is looked up only when a rule that could
// still decide needs it, and at most once per decision; a null answer means the owner is not known.
struct RouteQuery {
  const Destination* destination = nullptr;
  Network network = Network::Tcp;
  const std::string* (*processName)(void* context) = nullptr;
  void* context = nullptr;
};

// RouteDecision::rule for the refusal of an unspecified address, which no rule of the document made.
inline constexpr int UnspecifiedAddressRefused = -2;

struct RouteDecision {
  bool reject = false;
  std::size_t outbound = 0;  // index into the document's outbounds when not rejected
  int rule = -1;             // index of the deciding rule; -1 for "final", UnspecifiedAddressRefused
};

class Router {
 public:
  // Reads the rule-set files the document declares. Throws base::Error naming the file when one is
  // missing or damaged.
  static Router build(const EngineOptions& options);

  // Does not allocate.
  RouteDecision decide(const RouteQuery& query) const;

  // True when some rule looks at process names, so a connection's owner may be asked for.
  bool needsProcessName() const { return needsProcess_; }

  // The index of the rule set declared with `tag`, for ruleSetHoldsName; nothing when none is.
  std::optional<std::size_t> ruleSetIndex(const std::string& tag) const;
  // Whether the domain items of rule set `index` (exact names, suffixes, matchers, keywords) hold `host`,
  // a lower-case name without a trailing dot. The DNS rules ask this of the files read here once.
  bool ruleSetHoldsName(std::size_t index, const std::string& host) const;

 private:
  struct RuleSetData {
    DomainMatcher names;                   // exact names and suffixes of every rule in the file
    std::vector<DomainMatcher> matchers;   // compiled matchers as the file holds them
    std::vector<std::string> keywords;
    std::vector<AddressSet> addresses;     // compiled sets, and one for the file's text prefixes
    bool hasDomainItems = false;
    bool hasAddressItems = false;
  };

  struct Rule {
    bool hostGroup = false;
    bool addressGroup = false;
    bool neverMatches = false;  // asks for a sniffed protocol, which the proxy inbound never knows
    bool invert = false;
    DomainMatcher names;
    std::vector<std::size_t> hostSets;  // indexes into ruleSets_
    AddressSet cidrs;
    std::vector<std::size_t> addressSets;
    std::vector<std::string> processes;
    uint8_t networks = 0;  // bit per Network; 0 when the rule names none
    std::vector<uint16_t> ports;  // sorted
    RouteDecision decision;
  };

  bool hostMatches(const Rule& rule, const std::string& host) const;
  bool addressMatches(const Rule& rule, const base::IpAddress& ip) const;
  bool matches(const Rule& rule, const RouteQuery& query, const std::string*& process, bool& asked) const;

  std::vector<RuleSetData> ruleSets_;
  std::vector<std::string> ruleSetTags_;  // in the order of ruleSets_
  std::vector<Rule> rules_;
  RouteDecision final_;
  bool needsProcess_ = false;
};

}  // namespace proxy
