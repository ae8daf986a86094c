// The rule evaluator.
#include "tarnwick/routing/evaluate.hpp"

#include <algorithm>

#include "tarnwick/routing/policy.hpp"

namespace routing {

Decision Evaluate(const std::vector<pb::RouteRule>& rules, pb::RouteAction defaultAction, const GeoResolver* resolver,
                  const RouteQuery& query) {
  if (query.IP.unmapped().isUnspecified()) return {pb::ROUTE_ACTION_BLOCK, UnspecifiedAddressRefused};
  for (size_t i = 0; i < rules.size(); ++i) {
    if (ruleMatches(rules[i], resolver, query)) return {rules[i].action(), static_cast<int>(i)};
  }
  return {defaultAction, -1};
}

bool ruleMatches(const pb::RouteRule& rule, const GeoResolver* resolver, const RouteQuery& query) {
  if (!rule.has_match()) return false;
  const bool matched = predicateMatches(rule.match(), resolver, query);
  return rule.match().invert() ? !matched : matched;
}

bool predicateMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query) {
  const bool hostGroup = match.domains_size() + match.domain_suffixes_size() + match.geosites_size() > 0;
  if (hostGroup && !hostMatches(match, resolver, query)) return false;
  const bool addressGroup = match.cidrs_size() + match.geoips_size() > 0;
  if (addressGroup && !addressMatches(match, resolver, query)) return false;
  auto has = [](const auto& list, const auto& value) { return std::find(list.begin(), list.end(), value) != list.end(); };
  if (match.processes_size() > 0 && (query.Process.empty() || !has(match.processes(), query.Process))) return false;
  if (match.protocols_size() > 0 && (query.Protocol.empty() || !has(match.protocols(), query.Protocol))) return false;
  if (match.ports_size() > 0 && (query.Port == 0 || !has(match.ports(), static_cast<uint32_t>(query.Port)))) return false;
  return true;
}

bool hostMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query) {
  const std::string& domain = query.Domain;
  if (domain.empty()) return false;
  for (const auto& d : match.domains()) {
    if (d == domain) return true;
  }
  for (const auto& s : match.domain_suffixes()) {
    if (domain == s || (domain.size() > s.size() && domain.ends_with(s) && domain[domain.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  if (resolver != nullptr) {
    for (const auto& tag : match.geosites()) {
      if (resolver->GeositeMatch(tag, domain)) return true;
    }
  }
  return false;
}

bool addressMatches(const pb::RouteMatch& match, const GeoResolver* resolver, const RouteQuery& query) {
  if (!query.IP.valid()) return false;
  const base::IpAddress ip = query.IP.unmapped();
  for (const auto& c : match.cidrs()) {
    try {
      if (parseCIDR(c).contains(ip)) return true;
    } catch (const std::exception&) {
      // An unreadable entry is skipped; validation keeps them out of saved profiles.
    }
  }
  if (resolver != nullptr) {
    for (const auto& tag : match.geoips()) {
      if (resolver->GeoIPMatch(tag, ip)) return true;
    }
  }
  return false;
}

}  // namespace routing
