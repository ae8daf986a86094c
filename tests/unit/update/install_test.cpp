// Replacing the executable: whatever sits at "<self>.new" never decides the new file's mode or where
// its bytes go, the new file is nobody else's to run before it is installed, and a failure anywhere
// leaves the old file and no ".new".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "tarnwick/update/install.hpp"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(StagedExecutable, WritesAFreshExecutableWhateverLiesAtTheNewName) {
  enum class Leftover { none, plainFile, symbolicLink, directoryLink };
  for (Leftover leftover : {Leftover::none, Leftover::plainFile, Leftover::symbolicLink, Leftover::directoryLink}) {
    testsupport::TempDir dir;
    const std::string self = dir.write("tarnwick", "old program");
    ASSERT_EQ(::chmod(self.c_str(), 0755), 0);
    const std::string victim = dir.write("victim", "not to be touched");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ::mkdir((dir.path() + "/elsewhere").c_str(), 0700);
    switch (leftover) {
      case Leftover::none: break;
      case Leftover::plainFile:
        dir.write("tarnwick.new", "half a program from an earlier try");
        ASSERT_EQ(::chmod((self + ".new").c_str(), 0600), 0);
        break;
      case Leftover::symbolicLink: ASSERT_EQ(::symlink(victim.c_str(), (self + ".new").c_str()), 0); break;
      case Leftover::directoryLink:
        ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (self + ".new").c_str()), 0);
        break;
    }

    const int row = static_cast<int>(leftover);
    {
      update::StagedExecutable staged(self);
      staged.write("new ");
      staged.write("program");
      EXPECT_TRUE(S_ISREG(modeOf(self + ".new"))) << row;
      EXPECT_EQ(modeOf(self + ".new") & 07777, 0600u) << row;
      staged.install();
    }

    EXPECT_EQ(base::readFile(self), "new program") << row;
    EXPECT_TRUE(S_ISREG(modeOf(self))) << row;
    EXPECT_EQ(modeOf(self) & 07777, 0755u) << row;
    EXPECT_FALSE(exists(self + ".new")) << row;
    EXPECT_EQ(base::readFile(victim), "not to be touched") << row;
    EXPECT_EQ(modeOf(victim) & 07777, 0600u) << row;
    EXPECT_FALSE(exists(dir.path() + "/elsewhere/tarnwick.new")) << row;
  }
}

TEST(StagedExecutable, AFailedRenameLeavesTheOldFileAndNoNewOne) {
  testsupport::TempDir dir;
  // A non-empty directory under the executable's name cannot be renamed over.
  const std::string self = dir.path() + "/tarnwick";
  ASSERT_EQ(::mkdir(self.c_str(), 0755), 0);
  dir.write("tarnwick/inside", "kept");
  {
    update::StagedExecutable staged(self);
    staged.write("new program");
    EXPECT_THROW(staged.install(), std::system_error);
  }
  EXPECT_EQ(base::readFile(self + "/inside"), "kept");
  EXPECT_FALSE(exists(self + ".new"));
}

TEST(StagedExecutable, OneNeverInstalledLeavesNothing) {
  testsupport::TempDir dir;
  const std::string self = dir.write("tarnwick", "old program");
  {
    update::StagedExecutable staged(self);
    staged.write("half a download");
  }
  EXPECT_EQ(base::readFile(self), "old program");
  EXPECT_FALSE(exists(self + ".new"));
}

}  // namespace
