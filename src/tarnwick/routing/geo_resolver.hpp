// Geosite and geoip answers from the rule-set files of a directory, and the check that the data a
// rule list names is actually there.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proxy/ruleset/ruleset.hpp"
#include "tarnwick/routing/evaluate.hpp"

namespace routing {

class FileGeoResolver : public GeoResolver {
 public:
  // Full tag ("geosite-cn": the file name without ".srs") → the default rules read from that file.
  std::map<std::string, std::vector<proxy::DefaultRule>> domains;
  // Full tags whose file was read successfully.
  std::set<std::string> loaded;
  // Full tags whose file is there but cannot be used → why (the reader's error).
  std::map<std::string, std::string> damaged;

  // True when kind + "-" + tag was loaded ("geosite" and "cn" → "geosite-cn").
  bool Has(const std::string& kind, const std::string& tag) const;
  bool GeositeMatch(const std::string& tag, std::string_view domain) const override;
  bool GeoIPMatch(const std::string& tag, const base::IpAddress& address) const override;
};

// Reads every ".srs" file of `dir`, in name order; unreadable or damaged files (noted in `damaged`)
// and an unreadable directory are skipped, so this never fails.
FileGeoResolver loadGeoResolver(const std::string& dir);

// The compiled matcher, then exact names, suffixes (one leading "." ignored) and keywords.
bool matchDomainRule(std::string_view name, const proxy::DefaultRule& rule);

// The geosite and the geoip tags the rules name, each once, in order of first appearance.
std::pair<std::vector<std::string>, std::vector<std::string>> geoTagsUsed(const std::vector<pb::RouteRule>& rules);

// "geosite:<tag>" and "geoip:<tag>" for every tag in use that the resolver has no data for, sorted.
std::vector<std::string> missingGeoData(const std::vector<pb::RouteRule>& rules, const FileGeoResolver& resolver);

}  // namespace routing
