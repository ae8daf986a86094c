// Profile validation and flattening.
#include "tarnwick/routing/policy.hpp"

#include <set>

#include "platform/base/error.hpp"
#include "tarnwick/cmd/text.hpp"

namespace routing {
namespace {

// Lower case, no blank and no slash: what the evaluator's byte-exact comparisons rely on.
bool isCleanName(const std::string& s) {
  // An empty entry is refused here, so a list that holds only "" fails in validateRule even though
  // hasPredicate counts it.
  if (s.empty()) return false;
  for (char c : s) {
    if (c == ' ' || c == '/' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// Adds up the sizes of the eight predicate lists. The invert flag is not counted, so a match that
// sets nothing but invert is still refused as having no predicate.
bool hasPredicate(const pb::RouteMatch& m) {
  return m.domains_size() + m.domain_suffixes_size() + m.geosites_size() + m.cidrs_size() + m.geoips_size() +
             m.processes_size() + m.protocols_size() + m.ports_size() >
         0;
}

}  // namespace

base::IpPrefix parseCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return base::parseIpPrefix(text);
  const base::IpAddress a = base::parseIpAddress(text);
  return {a, a.bitLength()};
}

void validateRule(const pb::RouteRule& rule) {
  if (rule.action() == 0) throw base::Error("action is unspecified");
  // The profile text check lets any 32-bit whole number stand for an enum, so an action of 9 has
  // to be caught by this range test.
  if (rule.action() < 1 || rule.action() > 5) throw base::Error("unknown action " + std::to_string(static_cast<int>(rule.action())));
  if (!rule.has_match()) throw base::Error("match is empty");
  const auto& m = rule.match();
  if (!hasPredicate(m)) throw base::Error("match has no predicate");
  for (const auto* list : {&m.domains(), &m.domain_suffixes()}) {
    for (const auto& d : *list) {
      if (!isCleanName(d)) throw base::Error("invalid domain " + cmd::quote(d) + " (want lowercase, no spaces)");
    }
  }
  for (const auto* list : {&m.geosites(), &m.geoips()}) {
    for (const auto& t : *list) {
      if (!isCleanName(t)) throw base::Error("invalid ruleset tag " + cmd::quote(t));
    }
  }
  for (const auto& c : m.cidrs()) {
    try {
      // Parsed only for the exception; the prefix itself is dropped.
      parseCIDR(c);
    } catch (...) {
      throw base::wrapError("invalid cidr " + cmd::quote(c), std::current_exception());
    }
  }
  for (const auto& p : m.protocols()) {
    if (p != "tcp" && p != "udp") throw base::Error("invalid protocol " + cmd::quote(p) + " (want tcp|udp)");
  }
  for (uint32_t port : m.ports()) {
    // The field is 32 bits wide, so 70000 can be stored in it and must be refused here.
    if (port == 0 || port > 65535) throw base::Error("invalid port " + std::to_string(port));
  }
}

void ValidateProfile(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs) {
  if (profile.mode() == pb::ROUTING_MODE_UNSPECIFIED) throw base::Error("networkpolicy: routing mode is unspecified");
  std::set<std::string> seen;
  for (const auto& id : profile.enabled_packs()) {
    if (findPack(packs, id) == nullptr) throw base::Error("networkpolicy: unknown scenario pack " + cmd::quote(id));
    // insert reports false for an ID already in the set, so "ai", "dev", "ai" fails at the third
    // entry. A repeat would otherwise add the pack's rules twice in FlattenRules.
    if (!seen.insert(id).second) throw base::Error("networkpolicy: scenario pack " + cmd::quote(id) + " enabled twice");
  }
  for (int i = 0; i < profile.user_rules_size(); ++i) {
    try {
      validateRule(profile.user_rules(i));
    } catch (...) {
      // The index counts from zero: "user rule 0" is the first one.
      throw base::wrapError("networkpolicy: user rule " + std::to_string(i), std::current_exception());
    }
  }
}

std::vector<pb::RouteRule> FlattenRules(const pb::RoutingProfile& profile, const std::vector<ScenarioPack>& packs) {
  // Must come first: it proves that each enabled ID is in `packs`, which is why the findPack
  // result below is used without a null test.
  ValidateProfile(profile, packs);
  std::vector<pb::RouteRule> rules(profile.user_rules().begin(), profile.user_rules().end());
  // In the direct tier the enabled packs are still validated above but add no rules.
  if (PacksApply(profile.mode())) {
    for (const auto& id : profile.enabled_packs()) {
      const ScenarioPack* pack = findPack(packs, id);
      rules.insert(rules.end(), pack->Rules.begin(), pack->Rules.end());
    }
  }
  return rules;
}

}  // namespace routing
