// The rule-set directory of the state directory: the files shipped inside the program, their
// installation, and the check that a scenario pack has the files it needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/packs.hpp"

namespace routing {

struct BundledRuleset {
  std::string_view name;  // "geoip-cn.srs"
  std::string_view data;
};

// The rule-set files built into the program, in name order.
const std::vector<BundledRuleset>& bundledRulesets();

// The state directory's "rulesets" folder.
std::string rulesetDir(const std::string& stateDir);

// Checks the state directory that holds `dir` (account::ensureStateDir), creates `dir` (0755) and
// writes each shipped file into it atomically (0644) where no entry of that name exists; an existing
// file, whatever its content, is left alone. Under sudo both are handed to the invoker. Throws "networkpolicy: create ruleset dir: ..."
// or "networkpolicy: install <name>: ...".
void InstallBundledRulesets(const std::string& dir);

// True when "<tag>.srs" ("geosite-cn" and the like) exists in the rule-set directory.
bool rulesetPresent(const std::string& stateDir, const std::string& tag);

// Throws domain::Error (code 6) naming, sorted, the rule-set files the pack needs and this device lacks,
// or damagedRulesetError for the first (by name) of them that is there but cannot be read.
void requireRulesets(const ScenarioPack& pack);
// True when requireRulesets(pack) passes: every file the pack needs is there and reads.
bool packAvailable(const ScenarioPack& pack);

// The error for a rule-set file at `path` that is there but cannot be used (code 5): it names the file
// and says why; the hint tells that deleting a shipped file brings the shipped copy back on next use.
domain::Error damagedRulesetError(const std::string& path, const std::string& why);

}  // namespace routing
