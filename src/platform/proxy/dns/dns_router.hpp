// The DNS rules: which of the document's DNS servers answers a name. Rules are tried in order and the
// first that matches decides; none matching leaves it to "final" (the first server when the document
// names none). A rule matches a name held by its domain, domain_suffix or rule sets (any of them); a
// rule with none of these matches every name; "invert" negates the result. Rule sets are the route's,
// asked through the router that has read them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"
#include "platform/proxy/ruleset/domain_matcher.hpp"

namespace proxy {

class DnsRouter {
 public:
  // `router` is the route's, built from the same document, and must outlive this. Throws base::Error
  // for a server or rule-set tag the document does not declare, or a document without DNS servers.
  static DnsRouter build(const DnsOptions& dns, const Router& router);

  // The index into the document's DNS servers for `name` (lower case, no trailing dot).
  std::size_t serverFor(const std::string& name) const;

 private:
  struct Rule {
    DomainMatcher names;
    std::vector<std::size_t> ruleSets;  // router's rule-set indexes
    bool anyName = false;
    bool invert = false;
    std::size_t server = 0;
  };

  const Router* router_ = nullptr;
  std::vector<Rule> rules_;
  std::size_t final_ = 0;
};

}  // namespace proxy
