// The rule-set directory: installing the shipped files without touching what is there, the pack data
// check, and the geo resolver built from the directory, damaged files included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "profile_fixture.hpp"
#include "support/process.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/policy.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

// Checks how rule-set files get from the program into the state folder and from there into
// matching. The shipped data is parsed from memory, installed into temporary folders, then looked
// up by name for packs or loaded into a resolver that answers domain and address queries. The two
// ways of looking differ: the pack check is satisfied by a file's presence, while the resolver has
// to be able to read it. Links are examined with lstat, so one that points nowhere still counts as
// existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns a copy of the shipped bytes, or an empty string for a name that is not shipped.
std::string bundled(std::string_view name) {
  for (const auto& f : routing::bundledRulesets()) {
    if (f.name == name) return std::string(f.data);
  }
  return "";
}

TEST(Rulesets, TheShippedFilesAreReadableRuleSets) {
  const auto& files = routing::bundledRulesets();
  // Stops the test on a wrong count, since the next lines index both entries.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "geoip-cn.srs");
  EXPECT_EQ(files[1].name, "geosite-cn.srs");
  const auto geoip = proxy::readRuleSet(files[0].data);
  ASSERT_EQ(geoip.rules.size(), 1u);
  EXPECT_TRUE(geoip.rules[0].defaultRule().addressSet.has_value());
  const auto geosite = proxy::readRuleSet(files[1].data);
  ASSERT_EQ(geosite.rules.size(), 1u);
  EXPECT_GT(geosite.rules[0].defaultRule().domainMatcher->size(), 5000u);
}

TEST(Rulesets, InstallFillsOnlyWhatIsMissing) {
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const std::string dir = routing::rulesetDir(state);
  EXPECT_EQ(dir, state + "/rulesets");

  base::makeDirs(dir, 0755);
  // An empty file is no usable rule set, yet it must survive: installation goes by the name alone
  // and does not repair contents.
  base::writeFileInPlace(dir + "/geoip-cn.srs", "", 0600);
  routing::InstallBundledRulesets(dir);
  EXPECT_EQ(base::readFile(dir + "/geoip-cn.srs"), "");
  EXPECT_EQ(base::readFile(dir + "/geosite-cn.srs"), bundled("geosite-cn.srs"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/geosite-cn.srs").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: readable by everyone, writable
  // by the owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link of the name is left alone, even one that points nowhere: nothing is written through it.
  const std::string other = tmp.path() + "/other";
  base::makeDirs(other, 0755);
  // Writing through this link would create elsewhere.srs, so the absence of that file afterwards
  // is the proof. The other shipped file is still installed beside the link.
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere.srs").c_str(), (other + "/geoip-cn.srs").c_str()), 0);
  routing::InstallBundledRulesets(other);
  EXPECT_FALSE(exists(tmp.path() + "/elsewhere.srs"));
  EXPECT_EQ(base::readFile(other + "/geosite-cn.srs"), bundled("geosite-cn.srs"));
}

TEST(Rulesets, InstallCreatesAnOwnerOnlyStateDirectory) {
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/fresh";
  // Neither folder exists yet. The two levels get different modes: 0700 for the state folder, 0755
  // for the rule-set folder inside it.
  routing::InstallBundledRulesets(routing::rulesetDir(state));
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(routing::rulesetDir(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A plain file where the state folder should be: the error has to name that parent, not the
  // rule-set folder below it.
  base::writeFileInPlace(tmp.path() + "/file", "", 0600);
  try {
    routing::InstallBundledRulesets(tmp.path() + "/file/rulesets");
    ADD_FAILURE() << "installed under a file";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "networkpolicy: create ruleset dir: state directory " + tmp.path() +
                                         "/file is not a directory (move it out of the way, or pass --state with "
                                         "another directory)");
  }
}

TEST(Rulesets, RequireRulesetsNamesTheMissingFilesSorted) {
  testsupport::TempDir tmp;
  // requireRulesets takes only the pack and finds the state folder through this global, so it must
  // be set before the first call.
  cmd::stateFlag = tmp.path();
  routing::InstallBundledRulesets(routing::rulesetDir(tmp.path()));
  const auto packs = routing::BuiltinPacks();
  // Gives the error message, or an empty string when the pack has all its data. Code and hint are
  // checked on the way, as they are the same for every pack.
  auto missing = [&](const std::string& id) -> std::string {
    try {
      routing::requireRulesets(*routing::findPack(packs, id));
      return "";
    } catch (const domain::Error& e) {
      EXPECT_EQ(e.Code, domain::CodeIncompatible);
      EXPECT_EQ(e.Hint,
                "rule-set distribution ships with the geosite channel (plan §7.6 ④); until then use "
                "`tarnwick routing rule add --suffix …`");
      return e.Msg;
    }
  };
  EXPECT_EQ(missing("cn-direct"), "");
  EXPECT_EQ(missing("china-split"), "");
  EXPECT_EQ(missing("ai"), "pack ai needs rule-set data this install does not have: geosite-anthropic, geosite-google-gemini, geosite-openai");
  EXPECT_EQ(missing("dev"), "pack dev needs rule-set data this install does not have: geosite-docker, geosite-github");
  // An empty file is enough here, because the check does not open it: dev then lacks only
  // geosite-docker.
  base::writeFileInPlace(routing::rulesetDir(tmp.path()) + "/geosite-github.srs", "", 0644);
  EXPECT_EQ(missing("dev"), "pack dev needs rule-set data this install does not have: geosite-docker");
  EXPECT_TRUE(routing::rulesetPresent(tmp.path(), "geosite-github"));
  // The global outlives this test, so it is reset to keep later tests in the process off this
  // folder.
  cmd::stateFlag.clear();
}

TEST(GeoResolver, LoadsEveryReadableFileAndCountsDamagedOnesAsMissing) {
  testsupport::TempDir tmp;
  const std::string dir = routing::rulesetDir(tmp.path());
  routing::InstallBundledRulesets(dir);
  const std::string geosite = bundled("geosite-cn.srs");
  // Half of a real file: it starts correctly and fails only while being read.
  base::writeFileInPlace(dir + "/geosite-truncated.srs", geosite.substr(0, geosite.size() / 2), 0644);
  base::writeFileInPlace(dir + "/geosite-empty.srs", "", 0644);
  // Valid contents under the wrong extension, so it must not show up among the loaded names.
  base::writeFileInPlace(dir + "/geosite-notes.txt", geosite, 0644);
  base::writeFileInPlace(dir + "/geoip-lists.srs",
                         proxy::writeRuleSet({proxy::Rule{proxy::DefaultRule{.ipCidr = {"bogus", "203.0.113.0/24"}}}}), 0644);

  const auto r = routing::loadGeoResolver(dir);
  EXPECT_EQ(r.loaded, (std::set<std::string>{"geoip-cn", "geoip-lists", "geosite-cn"}));
  EXPECT_TRUE(r.Has("geosite", "cn"));
  EXPECT_FALSE(r.Has("geosite", "truncated"));
  EXPECT_TRUE(r.GeositeMatch("cn", "www.baidu.com"));
  EXPECT_FALSE(r.GeositeMatch("cn", "www.google.com"));
  // A list that could not be loaded matches nothing and does not throw.
  EXPECT_FALSE(r.GeositeMatch("truncated", "www.baidu.com"));
  EXPECT_TRUE(r.GeoIPMatch("cn", *base::tryParseIpAddress("114.114.114.114")));
  EXPECT_FALSE(r.GeoIPMatch("cn", *base::tryParseIpAddress("8.8.8.8")));
  EXPECT_TRUE(r.GeoIPMatch("lists", *base::tryParseIpAddress("203.0.113.9")));
  EXPECT_FALSE(r.GeoIPMatch("lists", *base::tryParseIpAddress("203.0.114.9")));

  const auto rules = routing::FlattenRules(
      routingtest::profileOf(R"({"mode": 2, "enabledPacks": ["dev", "china-split"],
        "userRules": [{"action": 1, "match": {"geoips": ["zz", "cn"], "geosites": ["truncated"]}}]})"),
      routing::BuiltinPacks());
  // Sorted, with a colon between kind and tag. The truncated list is reported although its file is
  // there, since only loaded data counts.
  EXPECT_EQ(routing::missingGeoData(rules, r), (std::vector<std::string>{"geoip:zz", "geosite:docker", "geosite:github", "geosite:truncated"}));
  const auto [sites, ips] = routing::geoTagsUsed(rules);
  // Tags come in order of first use: the user rule's "truncated", then the dev pack's two, then
  // "cn" from china-split.
  EXPECT_EQ(sites, (std::vector<std::string>{"truncated", "github", "docker", "cn"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"zz", "cn"}));

  // A folder that does not exist gives an empty resolver, not an error.
  EXPECT_TRUE(routing::loadGeoResolver(dir + "/none").loaded.empty());
}

TEST(GeoResolver, MatchDomainRuleUsesEveryListButRegexes) {
  // The regex would match every name, so the false rows show that it is ignored. A suffix with a
  // leading dot covers the bare name and its subdomains but not xsuffix.net, and the keyword
  // matches inside ads-tracker.com.
  proxy::DefaultRule rule{.domain = {"exact.org"}, .domainSuffix = {".suffix.net", "bare.io"}, .domainKeyword = {"track"},
                          .domainRegex = {".*"}};
  const std::pair<const char*, bool> rows[] = {
      {"exact.org", true},   {"a.exact.org", false},     {"suffix.net", true}, {"a.suffix.net", true},
      {"xsuffix.net", false}, {"bare.io", true},         {"x.bare.io", true},  {"ads-tracker.com", true},
      {"example.com", false},
  };
  for (const auto& [name, match] : rows) EXPECT_EQ(routing::matchDomainRule(name, rule), match) << name;
}

}  // namespace
