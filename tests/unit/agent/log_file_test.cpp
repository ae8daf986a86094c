// Opening the log files the agent names: the errors for an empty path, a missing file and one that
// cannot be read. (What is printed from them is tried through the built program.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

TEST(OpenLog, Errors) {
  testsupport::TempDir dir;
  const std::string missing = dir.path() + "/nope.log";
  // A directory where the log should be is unreadable as a file, for root too.
  const std::string directory = dir.path() + "/dir.log";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string file = dir.write("real.log", "x");
  struct Row {
    std::string path;
    long code;
    std::string text;
  };
  const Row rows[] = {
      {"", 2, "there is no log for this yet"},
      {" \t\n", 2, "there is no log for this yet"},
      {missing, 2, "no log yet at " + missing + " (the job or service may not have produced output yet)"},
      // The path is used as given: surrounding blanks are part of the name.
      {" " + file, 2, "no log yet at  " + file + " (the job or service may not have produced output yet)"},
      {directory, 5, "read " + directory + ": is a directory"},
      {file + "/below", 5, "open " + file + "/below: not a directory"},
  };
  for (const auto& row : rows) {
    try {
      agent::openLog(row.path);
      ADD_FAILURE() << "read \"" << row.path << "\"";
    } catch (const domain::Error& err) {
      EXPECT_EQ(err.Code, row.code) << row.path;
      EXPECT_EQ(err.text(), row.text) << row.path;
    }
  }
}

}  // namespace
