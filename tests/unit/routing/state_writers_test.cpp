// Every writer of the state directory against a symbolic link planted at the name it writes: at the
// final name the write is refused, at the temporary name another name is used; the link's target is
// never written in either case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/ssh_key.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace {

// Runs one table of real state writers through the same link attacks, so a new writer is covered
// by adding a row. A row names the file it produces and a function that produces it in a given
// state folder. The tests plant a link at that name or at the name plus ".tmp", call the function,
// then check both the link and its target. A last test puts the link in place of a whole folder.
struct Writer {
  const char* name;
  std::string file;  // relative to the state directory
  std::function<void(const std::string& dir)> write;
};

// Built once and shared by reference; the functions run only when a test calls them.
const std::vector<Writer>& writers() {
  static const std::vector<Writer> list = {
      {"session save", "session.json",
       [](const std::string& dir) { account::Session{"https://c", "a@b.c", "acct", "at", "rt", 1}.save(dir); }},
      {"identity save", "identity.json", [](const std::string& dir) { account::newIdentity().Save(dir); }},
      {"ssh key export", "id_ed25519",
       [](const std::string& dir) { account::exportSSHKey(account::newIdentity(), dir); }},
      {"profile save", "route-profile.json",
       [](const std::string& dir) { routing::saveProfile(dir, routing::defaultProfile()); }},
      {"rule-set install", "rulesets/geoip-cn.srs",
       [](const std::string& dir) { routing::InstallBundledRulesets(routing::rulesetDir(dir)); }},
  };
  return list;
}

// Uses lstat because stat would follow the link and describe its target. A missing path gives
// false.
bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(StateWriters, LinkAtTheFinalNameIsRefused) {
  for (const auto& w : writers()) {
    if (w.file.starts_with("rulesets/")) continue;  // an existing rule-set entry is left alone by design
    testsupport::TempDir tmp;
    const std::string dir = tmp.path() + "/state";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string target = tmp.write("target", "untouched");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + w.file).c_str()), 0);
    EXPECT_THROW(w.write(dir), std::exception) << w.name;
    // The link must also survive: a writer that replaced it with a regular file would leave the
    // target intact but fail here.
    EXPECT_TRUE(isLink(dir + "/" + w.file)) << w.name;
    EXPECT_EQ(base::readFile(target), "untouched") << w.name;
  }
}

TEST(StateWriters, LinkAtTheTemporaryNameIsPassedOver) {
  for (const auto& w : writers()) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.path() + "/state";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Made beforehand because the rule-set row plants its link inside this folder before the
    // writer runs.
    ASSERT_EQ(::mkdir((dir + "/rulesets").c_str(), 0755), 0);
    const std::string target = tmp.write("target", "untouched");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + w.file + ".tmp").c_str()), 0);
    // Has to succeed: an exception here fails the test.
    w.write(dir);
    EXPECT_FALSE(isLink(dir + "/" + w.file)) << w.name;
    // The planted link is neither reused nor removed.
    EXPECT_TRUE(isLink(dir + "/" + w.file + ".tmp")) << w.name;
    EXPECT_EQ(base::readFile(target), "untouched") << w.name;
  }
}

TEST(StateWriters, LinkInPlaceOfTheRulesetFolderIsRefused) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  const std::string elsewhere = tmp.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // The link leads to a real, writable folder, so an installer that followed it would succeed; the
  // refusal can come only from the link itself.
  ASSERT_EQ(::symlink(elsewhere.c_str(), routing::rulesetDir(dir).c_str()), 0);
  EXPECT_THROW(routing::InstallBundledRulesets(routing::rulesetDir(dir)), std::exception);
  struct stat st;
  // A nonzero result means that no file arrived in the linked folder.
  EXPECT_NE(::stat((elsewhere + "/geoip-cn.srs").c_str(), &st), 0);
}

}  // namespace
