// The profile file: its exact canonical text, lenient reading, the malformed and unreadable cases with
// their codes, atomic saving with its modes, and a refused save leaving the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "profile_fixture.hpp"
#include "support/process.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/profile.hpp"

namespace {

namespace pb = tarnwick::v1;
using routingtest::profileOf;

// The mask strips the file type and keeps the permission, set-id and sticky bits, so a directory
// and a plain file can both be compared with a bare value such as 0700.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Enums are written by name and unset fields are left out, as with invert in the first rule. The
// order of keys comes from the message, not from the calls: action is set first here yet printed
// after match.
TEST(ProfileJson, CanonicalNamesAndNoZeroFields) {
  pb::RoutingProfile p;
  p.set_mode(pb::ROUTING_MODE_GLOBAL);
  p.add_enabled_packs("cn-direct");
  auto* rule = p.add_user_rules();
  rule->set_action(pb::ROUTE_ACTION_WORKER_EGRESS);
  rule->mutable_match()->add_domain_suffixes("openai.com");
  rule->mutable_match()->add_ports(443);
  auto* second = p.add_user_rules();
  second->set_action(pb::ROUTE_ACTION_BLOCK);
  second->mutable_match()->add_cidrs("10.0.0.0/8");
  second->mutable_match()->set_invert(true);
  EXPECT_EQ(routing::profileJson(p), R"({
  "mode": "ROUTING_MODE_GLOBAL",
  "enabledPacks": [
    "cn-direct"
  ],
  "userRules": [
    {
      "match": {
        "domainSuffixes": [
          "openai.com"
        ],
        "ports": [
          443
        ]
      },
      "action": "ROUTE_ACTION_WORKER_EGRESS"
    },
    {
      "match": {
        "cidrs": [
          "10.0.0.0/8"
        ],
        "invert": true
      },
      "action": "ROUTE_ACTION_BLOCK"
    }
  ]
}
)");
  EXPECT_EQ(routing::profileJson(pb::RoutingProfile()), "{}\n");
  // Compares serialized bytes, so a field lost or altered on the way through the text would show.
  EXPECT_EQ(routing::parseProfileJson(routing::profileJson(p)).SerializeAsString(), p.SerializeAsString());

  pb::RoutingProfile unknownNumber;
  // A value the enum has no name for is written as its number instead of being dropped or refused.
  unknownNumber.set_takeover(static_cast<pb::TakeoverMode>(9));
  EXPECT_EQ(routing::profileJson(unknownNumber), "{\n  \"takeover\": 9\n}\n");
}

// Accepted input is wider than what is written: enum numbers as well as names, snake_case keys as
// well as camelCase, and a port given as a quoted string.
TEST(ProfileJson, ReadsLenientlyButRefusesUnknownKeysAndWrongTypes) {
  const auto p = profileOf(R"({"mode": 3, "enabled_packs": ["dev"], "takeover": "TAKEOVER_MODE_OFF",
    "user_rules": [{"action": "ROUTE_ACTION_DIRECT", "match": {"domain_suffixes": ["a.com"], "ports": ["8080"]}}]})");
  EXPECT_EQ(p.mode(), pb::ROUTING_MODE_GLOBAL);
  EXPECT_EQ(p.enabled_packs(0), "dev");
  EXPECT_EQ(p.takeover(), pb::TAKEOVER_MODE_OFF);
  EXPECT_EQ(p.user_rules(0).match().domain_suffixes(0), "a.com");
  EXPECT_EQ(p.user_rules(0).match().ports(0), 8080u);

  const char* refused[] = {
      R"({"bogus": 1})",
      R"({"mode": "ROUTING_MODE_NOPE"})",
      R"({"mode": true})",
      R"({"enabledPacks": "cn-direct"})",
      R"({"userRules": {}})",
      R"({"userRules": [{"match": {"invert": "yes", "ports": [1]}, "action": 1}]})",
      R"({"userRules": [{"match": {"domains": [1]}, "action": 1}]})",
      R"({"userRules": [{"match": {"ports": [-1]}, "action": 1}]})",
      R"({"mode": 2} trailing)",
      "not json",
      "",
      "[]",
  };
  // Each text must raise base::Error with a message that fits on one line; another exception type
  // would escape the loop and fail the test.
  for (const char* text : refused) {
    try {
      routing::parseProfileJson(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

class ProfileFile : public ::testing::Test {
 protected:
  // The state directory is named but not created, so a test can see whether loading or saving
  // makes it. Tests that need an existing file call makeDirs first.
  void SetUp() override { dir_ = tmp_.path() + "/state"; }
  std::string path() const { return dir_ + "/route-profile.json"; }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(ProfileFile, AbsentFileIsTheDefaultAndCreatesNothing) {
  const auto p = routing::loadProfile(dir_);
  EXPECT_EQ(p.mode(), pb::ROUTING_MODE_SMART);
  EXPECT_EQ(p.takeover(), pb::TAKEOVER_MODE_SYSTEM_PROXY);
  EXPECT_EQ(p.enabled_packs_size(), 0);
  EXPECT_EQ(p.user_rules_size(), 0);
  struct stat st;
  // Loading must leave no trace: stat still fails on the directory afterwards.
  EXPECT_NE(::stat(dir_.c_str(), &st), 0);
}

TEST_F(ProfileFile, SaveCreatesOwnerOnlyDirectoryAndFile) {
  // Starts from the default profile because saving validates, and a blank one has no mode.
  auto p = routing::defaultProfile();
  p.add_enabled_packs("china-split");
  routing::saveProfile(dir_, p);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(base::readFile(path()), routing::profileJson(p));
  EXPECT_EQ(routing::loadProfile(dir_).enabled_packs(0), "china-split");
}

TEST_F(ProfileFile, RefusedSaveLeavesTheFileAsItWas) {
  base::makeDirs(dir_, 0700);
  // Deliberately not in canonical form: it is on one line and has no final newline. Even a rewrite
  // of the unchanged profile would therefore differ from these bytes.
  const std::string before = "{\"mode\": \"ROUTING_MODE_GLOBAL\"}";
  base::writeFileInPlace(path(), before, 0600);
  auto p = routing::loadProfile(dir_);
  p.add_enabled_packs("nope");
  try {
    routing::saveProfile(dir_, p);
    ADD_FAILURE() << "saved";
  } catch (const domain::Error& e) {
    EXPECT_EQ(e.Code, domain::CodeUserError);
    EXPECT_EQ(e.Msg, "networkpolicy: unknown scenario pack \"nope\"");
    EXPECT_EQ(e.Hint, "");
  }
  EXPECT_EQ(base::readFile(path()), before);
}

TEST_F(ProfileFile, MalformedAndUnreadableFilesFailWithTheirCodes) {
  base::makeDirs(dir_, 0700);
  base::writeFileInPlace(path(), R"({"mode": 2, "extra": true})", 0600);
  try {
    routing::loadProfile(dir_);
    ADD_FAILURE() << "loaded";
  } catch (const domain::Error& e) {
    EXPECT_EQ(e.Code, domain::CodeUserError);
    // Column 13 is the opening quote of "extra": the text before it, {"mode": 2, and a space,
    // takes up twelve columns.
    EXPECT_EQ(e.Msg, "route profile is malformed: line 1, column 13: unknown field");
    EXPECT_EQ(e.Hint, "fix or delete " + path());
  }

  ::unlink(path().c_str());
  // A directory in the file's place makes the read itself fail, and does so for root too. Fatal if
  // it cannot be made, because with nothing at the path loadProfile would return the default and
  // throw nothing.
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  try {
    routing::loadProfile(dir_);
    ADD_FAILURE() << "loaded";
  } catch (const domain::Error& e) {
    // A failed read carries the platform code, while bad content above carries the user error
    // code.
    EXPECT_EQ(e.Code, domain::CodePlatform);
    EXPECT_EQ(e.Msg, "read route profile: read " + path() + ": is a directory");
  }
}

TEST_F(ProfileFile, WithProfileSavesOnlyWhenTheChangeSucceeds) {
  // withProfile takes no directory and finds it through this global, which must be set before the
  // first call.
  cmd::stateFlag = dir_;
  routing::withProfile([](pb::RoutingProfile& p) { p.set_mode(pb::ROUTING_MODE_DIRECT); });
  EXPECT_EQ(routing::loadProfile(dir_).mode(), pb::ROUTING_MODE_DIRECT);

  // A refusing change writes nothing.
  EXPECT_THROW(routing::withProfile([](pb::RoutingProfile& p) {
                 // The mode is changed before the throw, so the check below proves that the
                 // callback's edits reach the file only after it returns normally.
                 p.set_mode(pb::ROUTING_MODE_GLOBAL);
                 throw domain::New(domain::CodeUserError, "changed my mind");
               }),
               domain::Error);
  EXPECT_EQ(routing::loadProfile(dir_).mode(), pb::ROUTING_MODE_DIRECT);
  // Reset so that later tests in the same process do not inherit this directory.
  cmd::stateFlag.clear();
}

}  // namespace
