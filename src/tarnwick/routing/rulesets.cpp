// Installing the shipped rule-set files and checking for the ones a pack needs.
#include "tarnwick/routing/rulesets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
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

// Creates the folder 0755 whatever the umask, as `owner`; a directory that exists is used as it is
// (the writes into it refuse a symbolic link in its place).
void makeRulesetDir(const std::string& dir, const std::optional<base::FileOwner>& owner) {
  const base::ScopedFsIdentity as(owner);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw base::systemError(err == EEXIST ? ENOTDIR : err, "mkdir " + dir);
  }
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw base::systemError(errno, "open " + dir);
  if (::fchmod(fd.get(), 0755) != 0) throw base::systemError(errno, "chmod " + dir);
}

}  // namespace

std::string rulesetDir(const std::string& stateDir) { return stateDir + "/rulesets"; }

void InstallBundledRulesets(const std::string& dir) {
  const auto owner = account::invokerOwner();
  try {
    // The folder lives in the state directory, which is checked (or made owner-only) like for any
    // other state file.
    if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
      account::ensureStateDir(dir.substr(0, slash));
    }
    makeRulesetDir(dir, owner);
  } catch (...) {
    throw base::wrapError("networkpolicy: create ruleset dir", std::current_exception());
  }
  for (const auto& file : bundledRulesets()) {
    if (entryExists(dir + "/" + std::string(file.name))) continue;
    try {
      base::writeFileAtomic(dir, std::string(file.name), file.data, 0644, owner);
    } catch (...) {
      throw base::wrapError("networkpolicy: install " + std::string(file.name), std::current_exception());
    }
  }
}

bool rulesetPresent(const std::string& stateDir, const std::string& tag) {
  struct stat st;
  return ::stat((rulesetDir(stateDir) + "/" + tag + ".srs").c_str(), &st) == 0;
}

domain::Error damagedRulesetError(const std::string& path, const std::string& why) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const bool shipped = std::any_of(bundledRulesets().begin(), bundledRulesets().end(),
                                   [&](const BundledRuleset& f) { return f.name == name; });
  return domain::New(domain::CodePlatform, "rule-set file " + path + " is damaged or unreadable: " + why)
      .WithHint(shipped ? "delete it: the shipped copy is put back on next use"
                        : "replace it with a good copy, or delete it and turn off what needs it");
}

void requireRulesets(const ScenarioPack& pack) {
  const std::string dir = account::stateDir();
  std::vector<std::string> missing;
  std::vector<std::string> present;
  const auto check = [&](const std::string& tag) {
    if (entryExists(rulesetDir(dir) + "/" + tag + ".srs")) {
      present.push_back(tag);
    } else {
      missing.push_back(tag);
    }
  };
  for (const auto& rule : pack.Rules) {
    for (const auto& tag : rule.match().geosites()) check("geosite-" + tag);
    for (const auto& tag : rule.match().geoips()) check("geoip-" + tag);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) list += (i > 0 ? ", " : "") + missing[i];
    throw domain::New(domain::CodeIncompatible, "pack " + pack.ID + " needs rule-set data this install does not have: " + list)
        .WithHint("rule-set distribution ships with the geosite channel (plan §7.6 ④); until then use `tarnwick routing rule add --suffix …`");
  }
  // A file that is there is not yet data the pack can use: it must read.
  std::sort(present.begin(), present.end());
  for (const auto& tag : present) {
    const std::string path = rulesetDir(dir) + "/" + tag + ".srs";
    try {
      proxy::readRuleSetFile(path);
    } catch (const std::exception& e) {
      throw damagedRulesetError(path, e.what());
    }
  }
}

bool packAvailable(const ScenarioPack& pack) {
  try {
    requireRulesets(pack);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace routing
