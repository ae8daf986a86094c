// Installing the shipped rule-set files and checking for the ones a pack needs.
#include "tarnwick/routing/rulesets.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/domain/errors.hpp"

namespace routing {
namespace {

// lstat, so that any entry of the name counts, a dangling symbolic link included: the program never
// writes through a link it finds in the directory.
bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string rulesetDir(const std::string& stateDir) { return stateDir + "/rulesets"; }

void InstallBundledRulesets(const std::string& dir) {
  try {
    // The folder lives in the state directory, which is owner-only when this call is what creates it.
    if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
      base::makeDirs(dir.substr(0, slash), 0700);
    }
    base::makeDirs(dir, 0755);
  } catch (...) {
    throw base::wrapError("networkpolicy: create ruleset dir", std::current_exception());
  }
  for (const auto& file : bundledRulesets()) {
    const std::string path = dir + "/" + std::string(file.name);
    if (entryExists(path)) continue;
    try {
      base::writeFileInPlace(path, file.data, 0644);
    } catch (...) {
      throw base::wrapError("networkpolicy: install " + std::string(file.name), std::current_exception());
    }
  }
}

bool rulesetPresent(const std::string& stateDir, const std::string& tag) {
  struct stat st;
  return ::stat((rulesetDir(stateDir) + "/" + tag + ".srs").c_str(), &st) == 0;
}

void requireRulesets(const ScenarioPack& pack) {
  const std::string dir = account::stateDir();
  std::vector<std::string> missing;
  for (const auto& rule : pack.Rules) {
    for (const auto& tag : rule.match().geosites()) {
      if (!rulesetPresent(dir, "geosite-" + tag)) missing.push_back("geosite-" + tag);
    }
    for (const auto& tag : rule.match().geoips()) {
      if (!rulesetPresent(dir, "geoip-" + tag)) missing.push_back("geoip-" + tag);
    }
  }
  if (missing.empty()) return;
  std::sort(missing.begin(), missing.end());
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) list += (i > 0 ? ", " : "") + missing[i];
  throw domain::New(domain::CodeIncompatible, "pack " + pack.ID + " needs rule-set data this install does not have: " + list)
      .WithHint("rule-set distribution ships with the geosite channel (plan §7.6 ④); until then use `tarnwick routing rule add --suffix …`");
}

}  // namespace routing
