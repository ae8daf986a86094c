// The file-backed geo resolver.
#include "tarnwick/routing/geo_resolver.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "tarnwick/routing/policy.hpp"

namespace routing {
namespace {

std::vector<std::string> listSrsFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".srs")) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void addOnce(std::vector<std::string>& list, const std::string& tag) {
  if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
}

}  // namespace

bool FileGeoResolver::Has(const std::string& kind, const std::string& tag) const { return loaded.count(kind + "-" + tag) > 0; }

bool FileGeoResolver::GeositeMatch(const std::string& tag, std::string_view domain) const {
  auto it = domains.find("geosite-" + tag);
  if (it == domains.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& rule) { return matchDomainRule(domain, rule); });
}

bool FileGeoResolver::GeoIPMatch(const std::string& tag, const base::IpAddress& address) const {
  auto it = domains.find("geoip-" + tag);
  if (it == domains.end()) return false;
  for (const auto& rule : it->second) {
    for (const auto& c : rule.ipCidr) {
      try {
        if (parseCIDR(c).contains(address)) return true;
      } catch (const std::exception&) {
        // Entries that do not parse are skipped.
      }
    }
    if (rule.addressSet && rule.addressSet->contains(address)) return true;
  }
  return false;
}

FileGeoResolver loadGeoResolver(const std::string& dir) {
  FileGeoResolver resolver;
  for (const auto& name : listSrsFiles(dir)) {
    const std::string tag = name.substr(0, name.size() - 4);
    proxy::RuleSet set;
    try {
      set = proxy::readRuleSetFile(dir + "/" + name);
    } catch (const std::exception& e) {
      // A damaged or unreadable file counts as missing data; what is wrong is kept for the message.
      resolver.damaged[tag] = e.what();
      continue;
    }
    auto& kept = resolver.domains[tag];
    for (auto& rule : set.rules) {
      if (rule.isDefault()) kept.push_back(std::move(std::get<proxy::DefaultRule>(rule.value)));
    }
    resolver.loaded.insert(tag);
  }
  return resolver;
}

bool matchDomainRule(std::string_view name, const proxy::DefaultRule& rule) {
  if (rule.domainMatcher && rule.domainMatcher->match(name)) return true;
  for (const auto& d : rule.domain) {
    if (name == d) return true;
  }
  for (std::string_view s : rule.domainSuffix) {
    if (s.starts_with('.')) s.remove_prefix(1);
    if (name == s || (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.')) return true;
  }
  for (const auto& k : rule.domainKeyword) {
    if (name.find(k) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> geoTagsUsed(const std::vector<pb::RouteRule>& rules) {
  std::pair<std::vector<std::string>, std::vector<std::string>> tags;
  for (const auto& rule : rules) {
    for (const auto& t : rule.match().geosites()) addOnce(tags.first, t);
    for (const auto& t : rule.match().geoips()) addOnce(tags.second, t);
  }
  return tags;
}

std::vector<std::string> missingGeoData(const std::vector<pb::RouteRule>& rules, const FileGeoResolver& resolver) {
  const auto [geosites, geoips] = geoTagsUsed(rules);
  std::vector<std::string> missing;
  for (const auto& t : geosites) {
    if (!resolver.Has("geosite", t)) missing.push_back("geosite:" + t);
  }
  for (const auto& t : geoips) {
    if (!resolver.Has("geoip", t)) missing.push_back("geoip:" + t);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

}  // namespace routing
