// The two write styles against real files: modes, owners kept, and no temporary file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, InPlaceCreatesWithModeAndKeepsAnExistingMode) {
  testsupport::TempDir tmp;
  const std::string path = tmp.path() + "/session.json";
  base::writeFileInPlace(path, "first", 0600);
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  base::writeFileInPlace(path, "second, longer", 0600);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(base::readFile(path), "second, longer");
  base::writeFileInPlace(path, "x", 0600);
  EXPECT_EQ(base::readFile(path), "x");
}

TEST(Files, AtomicReplacesAndLeavesNothingBehind) {
  testsupport::TempDir tmp;
  base::writeFileAtomic(tmp.path(), "identity.json", "one", 0600);
  base::writeFileAtomic(tmp.path(), "identity.json", "two", 0600);
  EXPECT_EQ(base::readFile(tmp.path() + "/identity.json"), "two");
  EXPECT_EQ(modeOf(tmp.path() + "/identity.json"), 0600u);
  EXPECT_EQ(entries(tmp.path()), 1u);

  // A directory standing at the final name makes the rename fail: the temporary file goes away.
  fs::create_directory(tmp.path() + "/blocked");
  fs::create_directory(tmp.path() + "/blocked/inner");
  EXPECT_THROW(base::writeFileAtomic(tmp.path(), "blocked", "data", 0600), std::system_error);
  EXPECT_EQ(entries(tmp.path()), 2u);

  // Abandoning an uncommitted file removes it too.
  std::string temp;
  {
    base::AtomicFile file(tmp.path(), "route-profile.json");
    temp = file.tempPath();
    EXPECT_EQ(temp.rfind(tmp.path() + "/route-profile.json.", 0), 0u);
    EXPECT_TRUE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
}

TEST(Files, MakeDirsAndErrors) {
  testsupport::TempDir tmp;
  const std::string deep = tmp.path() + "/a/b/c";
  base::makeDirs(deep, 0700);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  base::makeDirs(deep, 0755);
  EXPECT_EQ(modeOf(deep), 0700u) << "an existing directory keeps its mode";

  try {
    base::readFile(tmp.path() + "/missing");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + tmp.path() + "/missing: no such file or directory");
    EXPECT_TRUE(base::chainHasErrno(std::current_exception(), ENOENT));
  }
}

}  // namespace
