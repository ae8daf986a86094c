// Compiling the route rules and deciding with them.
#include "platform/proxy/document/router.hpp"

#include <algorithm>
#include <exception>

#include "platform/base/error.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"

namespace proxy {
namespace {

// Turns the document's route rules into a form that is cheap to ask, then answers each query from
// it. Building loads the rule-set files first, because rules refer to them by position, then
// compiles the rules and finally the default outbound; an unknown tag or an unreadable file ends
// it with an exception. Deciding walks the compiled rules in order, checking the host, address,
// network, port and process conditions of each, and changes nothing in the router. The result of a
// process lookup is carried from rule to rule within one decision.
uint8_t bit(Network n) { return static_cast<uint8_t>(1u << static_cast<unsigned>(n)); }

// The file's text prefixes; entries that do not parse are skipped, as the route test skips them.
std::vector<base::IpPrefix> textPrefixes(const std::vector<std::string>& texts) {
  std::vector<base::IpPrefix> out;
  for (const auto& t : texts) {
    if (t.find('/') == std::string::npos) {
      if (const auto a = base::tryParseIpAddress(t)) out.push_back({*a, a->bitLength()});
      continue;
    }
    try {
      out.push_back(base::parseIpPrefix(t));
    } catch (const base::Error&) {
      // The document reader has refused malformed prefixes already; none reaches here to be lost.
    }
  }
  return out;
}

}  // namespace

Router Router::build(const EngineOptions& options) {
  Router router;
  std::vector<std::string>& tags = router.ruleSetTags_;
  for (size_t i = 0; i < options.route.ruleSet.size(); ++i) {
    const auto& declared = options.route.ruleSet[i];
    RuleSet file;
    try {
      file = readRuleSetFile(declared.path);
    } catch (...) {
      throw base::wrapError("rule set " + declared.tag + " (" + declared.path + ")", std::current_exception());
    }
    RuleSetData data;
    std::vector<std::string> exact, suffixes, cidrs;
    // The items of all plain rules in a file are pooled, so a name or address is held when any of
    // them lists it; which rule it came from is not kept.
    for (const auto& rule : file.rules) {
      // Only plain rules carry geo data; combined rules play no part in route decisions.
      if (!rule.isDefault()) continue;
      const DefaultRule& r = rule.defaultRule();
      exact.insert(exact.end(), r.domain.begin(), r.domain.end());
      suffixes.insert(suffixes.end(), r.domainSuffix.begin(), r.domainSuffix.end());
      data.keywords.insert(data.keywords.end(), r.domainKeyword.begin(), r.domainKeyword.end());
      cidrs.insert(cidrs.end(), r.ipCidr.begin(), r.ipCidr.end());
      if (r.domainMatcher) data.matchers.push_back(*r.domainMatcher);
      if (r.addressSet) data.addresses.push_back(*r.addressSet);
      data.hasDomainItems |= !r.domain.empty() || !r.domainSuffix.empty() || !r.domainKeyword.empty() || r.domainMatcher;
      // Set from the raw text, before parsing, so prefixes that fail to parse still leave the rule
      // asking for an address instead of dropping the condition and matching more widely.
      data.hasAddressItems |= !r.ipCidr.empty() || r.addressSet;
    }
    data.names = DomainMatcher::build(exact, suffixes);
    if (!cidrs.empty()) data.addresses.push_back(AddressSet::fromPrefixes(textPrefixes(cidrs)));
    router.ruleSets_.push_back(std::move(data));
    // Both lists grow once per declaration, so a position in the tags is also the position in
    // ruleSets_.
    tags.push_back(declared.tag);
  }

  auto outboundIndex = [&](const std::string& tag) {
    for (size_t i = 0; i < options.outbounds.size(); ++i) {
      if (options.outbounds[i].tag == tag) return i;
    }
    throw base::Error("no outbound has the tag " + tag);
  };

  for (size_t i = 0; i < options.route.rules.size(); ++i) {
    const RouteRuleOptions& o = options.route.rules[i];
    // Sniffing and DNS hijacking belong to captured interface traffic; a proxy client names its
    // destination itself, so these rules never decide here.
    if (o.action == "sniff" || o.action == "hijack-dns") continue;
    Rule rule;
    rule.names = DomainMatcher::build(o.domain, o.domainSuffix);
    // The flag is kept apart from the matcher so that matches can tell "no host condition", which
    // passes, from "no name matched", which fails.
    rule.hostGroup = !o.domain.empty() || !o.domainSuffix.empty();
    rule.cidrs = AddressSet::fromPrefixes(o.ipCidr);
    rule.addressGroup = !o.ipCidr.empty();
    for (const auto& tag : o.ruleSet) {
      // The first declaration wins if a tag occurs twice; an index equal to the size means the tag
      // was not found.
      const size_t k = static_cast<size_t>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
      if (k == tags.size()) throw base::Error("no rule set has the tag " + tag);
      const RuleSetData& data = router.ruleSets_[k];
      // A file with neither kind of item still makes its rule ask for a host, which nothing satisfies.
      if (data.hasDomainItems || !data.hasAddressItems) {
        rule.hostSets.push_back(k);
        rule.hostGroup = true;
      }
      if (data.hasAddressItems) {
        rule.addressSets.push_back(k);
        rule.addressGroup = true;
      }
    }
    rule.processes = o.processName;
    for (Network n : o.network) rule.networks |= bit(n);
    rule.ports = o.port;
    // matches searches the ports with binary_search, which needs them sorted.
    std::sort(rule.ports.begin(), rule.ports.end());
    rule.neverMatches = !o.protocol.empty();
    rule.invert = o.invert;
    rule.decision.reject = o.action == "reject";
    // A rejecting rule needs no outbound, so its tag is not looked up and the index stays 0.
    if (!rule.decision.reject) rule.decision.outbound = outboundIndex(o.outbound);
    // This is the position in the document, not in rules_, and the two differ once a rule is
    // skipped: after a "sniff" rule at 0, the rule at 1 is stored first but still reports 1.
    rule.decision.rule = static_cast<int>(i);
    router.needsProcess_ |= !rule.processes.empty();
    router.rules_.push_back(std::move(rule));
  }
  router.final_.outbound = options.route.final.empty() ? 0 : outboundIndex(options.route.final);
  return router;
}

bool Router::hostMatches(const Rule& rule, const std::string& host) const {
  if (host.empty()) return false;
  if (rule.names.match(host)) return true;
  for (size_t k : rule.hostSets) {
    if (ruleSetHoldsName(k, host)) return true;
  }
  return false;
}

std::optional<std::size_t> Router::ruleSetIndex(const std::string& tag) const {
  const auto it = std::find(ruleSetTags_.begin(), ruleSetTags_.end(), tag);
  if (it == ruleSetTags_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - ruleSetTags_.begin());
}

bool Router::ruleSetHoldsName(std::size_t index, const std::string& host) const {
  // The index may come from outside the router, so at() checks it and throws std::out_of_range.
  const RuleSetData& data = ruleSets_.at(index);
  if (data.names.match(host)) return true;
  for (const auto& m : data.matchers) {
    if (m.match(host)) return true;
  }
  for (const auto& word : data.keywords) {
    // A keyword matches anywhere in the name, across label borders too: "ads" is found in
    // "roads.example".
    if (host.find(word) != std::string::npos) return true;
  }
  return false;
}

bool Router::addressMatches(const Rule& rule, const base::IpAddress& ip) const {
  if (!ip.valid()) return false;
  // The rule's own prefixes and those of its rule sets are alternatives; one hit satisfies the
  // address group.
  if (rule.cidrs.contains(ip)) return true;
  for (size_t k : rule.addressSets) {
    for (const auto& set : ruleSets_[k].addresses) {
      if (set.contains(ip)) return true;
    }
  }
  return false;
}

// Gives the result before inversion; decide applies invert. A condition the rule does not name is
// passed over, so a rule with none matches every destination.
bool Router::matches(const Rule& rule, const RouteQuery& query, const std::string*& process, bool& asked) const {
  if (rule.neverMatches) return false;
  const Destination& d = *query.destination;
  if (rule.hostGroup && (!d.isName() || !hostMatches(rule, d.host))) return false;
  if (rule.addressGroup && !addressMatches(rule, d.ip.unmapped())) return false;
  if (rule.networks != 0 && (rule.networks & bit(query.network)) == 0) return false;
  if (!rule.ports.empty() && !std::binary_search(rule.ports.begin(), rule.ports.end(), d.port)) return false;
  if (!rule.processes.empty()) {
    // The process check comes last so that the lookup is made only when all other conditions hold.
    // asked is separate from process because a null answer is also an answer and must not trigger
    // another lookup for a later rule.
    if (!asked) {
      asked = true;
      process = query.processName != nullptr ? query.processName(query.context) : nullptr;
    }
    if (process == nullptr || process->empty()) return false;
    if (std::find(rule.processes.begin(), rule.processes.end(), *process) == rule.processes.end()) return false;
  }
  return true;
}

RouteDecision Router::decide(const RouteQuery& query) const {
  // query.destination must not be null; it is dereferenced without a check.
  const Destination& d = *query.destination;
  if (!d.isName() && d.ip.unmapped().isUnspecified()) return {true, 0, UnspecifiedAddressRefused};
  const std::string* process = nullptr;
  bool asked = false;
  for (const Rule& rule : rules_) {
    // Comparing with invert flips the whole result: an inverted rule for port 443 decides for port
    // 80 and is passed over for 443.
    if (matches(rule, query, process, asked) != rule.invert) return rule.decision;
  }
  return final_;
}

}  // namespace proxy
