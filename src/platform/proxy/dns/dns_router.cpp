// Compiling the DNS rules and choosing a server with them.
#include "platform/proxy/dns/dns_router.hpp"

#include "platform/base/error.hpp"

namespace proxy {

// Turns the tags in the rules into indexes once, so that serverFor compares no strings. An
// undeclared tag throws here, when the rules are built, and not when a query comes; of two servers
// with the same tag the first is taken.
DnsRouter DnsRouter::build(const DnsOptions& dns, const Router& router) {
  if (dns.servers.empty()) throw base::Error("dns: no servers");
  auto serverIndex = [&](const std::string& tag) {
    for (std::size_t i = 0; i < dns.servers.size(); ++i) {
      if (dns.servers[i].tag == tag) return i;
    }
    throw base::Error("dns: no server has the tag " + tag);
  };
  DnsRouter out;
  out.router_ = &router;
  for (const DnsRuleOptions& o : dns.rules) {
    Rule rule;
    rule.names = DomainMatcher::build(o.domain, o.domainSuffix);
    for (const auto& tag : o.ruleSet) {
      const auto index = router.ruleSetIndex(tag);
      if (!index) throw base::Error("dns: no rule set has the tag " + tag);
      rule.ruleSets.push_back(*index);
    }
    rule.anyName = o.domain.empty() && o.domainSuffix.empty() && o.ruleSet.empty();
    rule.invert = o.invert;
    rule.server = serverIndex(o.server);
    out.rules_.push_back(std::move(rule));
  }
  // An empty "final" means index 0, which exists because an empty server list was refused above.
  out.final_ = dns.final.empty() ? 0 : serverIndex(dns.final);
  return out;
}

std::size_t DnsRouter::serverFor(const std::string& name) const {
  for (const Rule& rule : rules_) {
    // The rule sets are asked only when the rule's own names do not match, and only up to the
    // first that holds the name.
    bool matched = rule.anyName || rule.names.match(name);
    for (std::size_t k = 0; !matched && k < rule.ruleSets.size(); ++k) matched = router_->ruleSetHoldsName(rule.ruleSets[k], name);
    // With `invert` false a match decides; with it true a miss does. An inverted rule with no
    // names and no rule sets compares true with true, so it never decides.
    if (matched != rule.invert) return rule.server;
  }
  return final_;
}

}  // namespace proxy
