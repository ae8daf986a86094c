// The route profile and the rule-set files damaged or of the wrong kind, as the readers meet them:
// every error says where the file is damaged and never quotes what it holds, and no rule-set file
// that is a FIFO or a device is waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

// The text of what loading `content` as the route profile throws; "no error" when nothing is thrown.
std::string errorLoadingProfile(const std::string& content) {
  testsupport::TempDir tmp;
  tmp.write("route-profile.json", content);
  try {
    routing::loadProfile(tmp.path());
  } catch (...) {
    return base::errorText(std::current_exception());
  }
  return "no error";
}

TEST(DamagedState, ErrorsSayWhereNeverWhat) {
  struct Row {
    std::string content;
    std::string want;
  };
  const Row rows[] = {
      {"{\"mode\": \"ROUTING_MODE_SMART\",\n \"SECRETKEY\": 1}",
       "route profile is malformed: line 2, column 2: unknown field"},
      {"{\"mode\": \"SECRETMODE\"}",
       "route profile is malformed: line 1, column 10: mode: want one of ROUTING_MODE_UNSPECIFIED, "
       "ROUTING_MODE_WORKSPACE_ONLY, ROUTING_MODE_SMART, ROUTING_MODE_GLOBAL, ROUTING_MODE_DIRECT"},
      {"{\"userRules\": [{\"match\": {\"ports\": [443, \"SECRET80\"]}}]}",
       "route profile is malformed: line 1, column 42: user_rules[0].match.ports[1]: want a whole number from 0 to "
       "4294967295"},
      {"{\"userRules\": [{\"match\": {\"invert\": \"SECRET\"}}]}",
       "route profile is malformed: line 1, column 37: user_rules[0].match.invert: want true or false, got a string"},
      {"{\"enabledPacks\": \"SECRET\"}",
       "route profile is malformed: line 1, column 18: enabled_packs: want a list, got a string"},
      {"{\"enabledPacks\": [\"cn-direct\", \"SECRET",
       "route profile is malformed: parse error at line 1, column 39: syntax error while parsing value - invalid "
       "string: missing closing quote"},
  };
  for (const auto& row : rows) {
    const std::string err = errorLoadingProfile(row.content);
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
    // The hint names the profile's path, which differs per run.
    EXPECT_EQ(err.substr(0, row.want.size()), row.want) << row.content;
  }
}

TEST(DamagedState, RulesetFilesOfTheWrongKindAreDamagedNotAwaited) {
  testsupport::TempDir tmp;
  const std::string dir = routing::rulesetDir(tmp.path());
  routing::InstallBundledRulesets(dir);
  ASSERT_EQ(::mkfifo((dir + "/geosite-stray.srs").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/geoip-zero.srs").c_str()), 0);
  const auto resolver = routing::loadGeoResolver(dir);
  EXPECT_EQ(resolver.loaded, (std::set<std::string>{"geoip-cn", "geosite-cn"}));
  EXPECT_EQ(resolver.damaged.at("geosite-stray"), "read " + dir + "/geosite-stray.srs: not a regular file");
  EXPECT_EQ(resolver.damaged.at("geoip-zero"), "open " + dir + "/geoip-zero.srs: is a symbolic link");
}

// A pack is only turned on with data it can use: a damaged file it needs is named, with the way back
// to the shipped copy.
TEST(DamagedState, RequireRulesetsNamesADamagedFile) {
  testsupport::TempDir tmp;
  cmd::stateFlag = tmp.path();
  const std::string dir = routing::rulesetDir(tmp.path());
  routing::InstallBundledRulesets(dir);
  const std::string geosite = base::readFile(dir + "/geosite-cn.srs");
  ASSERT_EQ(::truncate((dir + "/geosite-cn.srs").c_str(), static_cast<off_t>(geosite.size() / 2)), 0);
  const auto packs = routing::BuiltinPacks();
  try {
    routing::requireRulesets(*routing::findPack(packs, "china-split"));
    ADD_FAILURE() << "accepted";
  } catch (const domain::Error& e) {
    EXPECT_EQ(e.Code, domain::CodePlatform);
    EXPECT_TRUE(e.Msg.starts_with("rule-set file " + dir + "/geosite-cn.srs is damaged or unreadable: ruleset: ")) << e.Msg;
    EXPECT_EQ(e.Hint, "delete it: the shipped copy is put back on next use");
  }
  // Deleting it brings the shipped copy back.
  ASSERT_EQ(::unlink((dir + "/geosite-cn.srs").c_str()), 0);
  routing::InstallBundledRulesets(dir);
  EXPECT_NO_THROW(routing::requireRulesets(*routing::findPack(packs, "china-split")));
  cmd::stateFlag.clear();
}

}  // namespace
