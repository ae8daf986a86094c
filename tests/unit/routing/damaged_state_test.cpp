// State files that are damaged or of the wrong kind, as the readers meet them: every error says where
// the file is damaged and never quotes what it holds (tokens, keys), and no reader waits on a FIFO or
// reads a device without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

struct Reader {
  const char* file;
  std::function<void(const std::string& dir)> read;
};

const Reader kSession{"session.json", [](const std::string& dir) { account::loadSession(dir); }};
const Reader kIdentity{"identity.json", [](const std::string& dir) { account::LoadOrCreate(dir); }};
const Reader kProfile{"route-profile.json", [](const std::string& dir) { routing::loadProfile(dir); }};

// The text of what reading `content` as the reader's file throws; "no error" when nothing is thrown.
std::string errorReading(const Reader& reader, const std::string& content) {
  testsupport::TempDir tmp;
  tmp.write(reader.file, content);
  try {
    reader.read(tmp.path());
  } catch (...) {
    return base::errorText(std::current_exception());
  }
  return "no error";
}

TEST(DamagedState, ErrorsSayWhereNeverWhat) {
  struct Row {
    const Reader* reader;
    std::string content;
    std::string want;
  };
  const Row rows[] = {
      {&kSession, "{\n  \"access_token\": \"at_SECRET\",\n  \"refresh_token\": \"rt_SECRET",
       "session file is corrupt: parse error at line 3, column 30: syntax error while parsing value - invalid "
       "string: missing closing quote (run `tarnwick login` again)"},
      {&kSession, "{\"refresh_token\": \"rt_SECRET\", \"email\": SECRETx}",
       "session file is corrupt: parse error at line 1, column 41: syntax error while parsing value - invalid "
       "literal (run `tarnwick login` again)"},
      {&kSession, "{\"refresh_token\": \"rt_SECRET\", \"access_expires_unix\": 1e999}",
       "session file is corrupt: a number is out of range (run `tarnwick login` again)"},
      {&kSession, "{\"refresh_token\": \"rt_SECRET\", \"access_expires_unix\": 17.5}",
       "session file is corrupt: \"access_expires_unix\" must be a 64-bit integer, found a number with a fraction "
       "(run `tarnwick login` again)"},
      {&kIdentity, "{\"worker_id\": \"dev-1\", \"api_private_key\": \"SECRETKEY",
       "nodeclient: identity file is corrupt: parse error at line 1, column 53: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {&kProfile, "{\"mode\": \"ROUTING_MODE_SMART\",\n \"SECRETKEY\": 1}",
       "route profile is malformed: line 2, column 2: unknown field"},
      {&kProfile, "{\"mode\": \"SECRETMODE\"}",
       "route profile is malformed: line 1, column 10: mode: want one of ROUTING_MODE_UNSPECIFIED, "
       "ROUTING_MODE_WORKSPACE_ONLY, ROUTING_MODE_SMART, ROUTING_MODE_GLOBAL, ROUTING_MODE_DIRECT"},
      {&kProfile, "{\"userRules\": [{\"match\": {\"ports\": [443, \"SECRET80\"]}}]}",
       "route profile is malformed: line 1, column 42: user_rules[0].match.ports[1]: want a whole number from 0 to "
       "4294967295"},
      {&kProfile, "{\"userRules\": [{\"match\": {\"invert\": \"SECRET\"}}]}",
       "route profile is malformed: line 1, column 37: user_rules[0].match.invert: want true or false, got a string"},
      {&kProfile, "{\"enabledPacks\": \"SECRET\"}",
       "route profile is malformed: line 1, column 18: enabled_packs: want a list, got a string"},
      {&kProfile, "{\"enabledPacks\": [\"cn-direct\", \"SECRET",
       "route profile is malformed: parse error at line 1, column 39: syntax error while parsing value - invalid "
       "string: missing closing quote"},
  };
  for (const auto& row : rows) {
    const std::string err = errorReading(*row.reader, row.content);
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << row.reader->file << ": " << err;
    // The profile's hint names its path, which differs per run.
    EXPECT_EQ(err.substr(0, row.want.size()), row.want) << row.reader->file << ": " << row.content;
  }
}

// A FIFO, a link to /dev/zero or a runaway file where a state file belongs: each read fails at once
// with an error that names the file.
TEST(DamagedState, WrongKindsOfFileFailFastNamingTheFile) {
  struct Kind {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* says;
  };
  const Kind kinds[] = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ": not a regular file"},
      {"link to /dev/zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       ": is a symbolic link"},
      {"runaway file",
       [](const std::string& path) {
         base::writeFileInPlace(path, "{", 0600);
         ASSERT_EQ(::truncate(path.c_str(), 64 << 20), 0);
       },
       ": file too large"},
  };
  for (const Reader* reader : {&kSession, &kIdentity, &kProfile}) {
    for (const auto& kind : kinds) {
      testsupport::TempDir tmp;
      const std::string path = tmp.path() + "/" + reader->file;
      kind.make(path);
      std::string err = "no error";
      try {
        reader->read(tmp.path());
      } catch (...) {
        err = base::errorText(std::current_exception());
      }
      EXPECT_NE(err.find(path + kind.says), std::string::npos) << reader->file << ", " << kind.name << ": " << err;
    }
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
