// Daemon control against real pid files and real processes: live, gone, foreign and malformed records,
// and a background start that does not come up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/base/files.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tests/support/process.hpp"

namespace {

TEST(DaemonRunning, NeedsAPositivePidOfALiveProcess) {
  testsupport::TempDir tmp;
  const std::string pidFile = tmp.path() + "/wg.pid";
  EXPECT_FALSE(tunnel::daemonRunning(tmp.path()));

  // A process that has exited and been reaped: its ID is free.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  const std::string self = std::to_string(::getpid());
  const std::pair<std::string, bool> rows[] = {
      {self, true},
      {self + "\n", true},
      {"  " + self + " \t\n", true},
      {"+" + self, true},
      {std::to_string(gone), false},
      {"0", false},
      {"-1", false},
      {"", false},
      {"abc", false},
      {self + "x", false},
      {"99999999999", false},
  };
  for (const auto& [content, running] : rows) {
    base::writeFileInPlace(pidFile, content, 0600);
    EXPECT_EQ(tunnel::daemonRunning(tmp.path()), running) << "\"" << content << "\"";
  }
}

}  // namespace

namespace {

std::string failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SignalDaemon, RecordsItDoesNotTrustAreNeitherSignalledNorFatal) {
  testsupport::TempDir tmp;
  const std::string pidFile = tmp.path() + "/wg.pid";
  EXPECT_FALSE(tunnel::signalDaemon(tmp.path()));

  // Another program under a recorded number: a stale record, never signalled.
  testsupport::Background stranger("/bin/sleep", {"30"});
  base::writeFileInPlace(pidFile, std::to_string(stranger.pid()), 0600);
  EXPECT_FALSE(tunnel::daemonRunning(tmp.path()));
  EXPECT_TRUE(tunnel::signalDaemon(tmp.path()));
  EXPECT_TRUE(testsupport::processAlive(stranger.pid()));

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::pair<std::string, std::string> rows[] = {
      {"0", "false"},
      {"-1", "false"},
      {std::to_string(gone), "true"},
      {std::to_string(::getpid()) + "\n", "error: pid file is corrupt: "},
      {"abc", "error: pid file is corrupt: "},
  };
  for (const auto& [content, want] : rows) {
    base::writeFileInPlace(pidFile, content, 0600);
    std::string got;
    try {
      got = tunnel::signalDaemon(tmp.path()) ? "true" : "false";
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_TRUE(got.starts_with(want)) << "\"" << content << "\": " << got;
  }
}

TEST(SpawnDaemon, AChildThatEndsAtOnceShowsTheLogTail) {
  testsupport::TempDir tmp;
  const auto started = std::chrono::steady_clock::now();
  // This test program itself, told to run no test: it prints a little and exits.
  const std::string error =
      failureOf([&] { tunnel::spawnDaemonWith(tmp.path(), {"--gtest_filter=No.Such", "--gtest_brief=0"}); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(error.starts_with("background tunnel did not come up; recent log:\n")) << error;
  EXPECT_NE(error.find("0 tests"), std::string::npos) << error;
  EXPECT_EQ(base::readFile(tmp.path() + "/daemon-args.json"), R"(["--gtest_filter=No.Such","--gtest_brief=0"])");
  EXPECT_EQ(tunnel::loadDaemonArgs(tmp.path()), (std::vector<std::string>{"--gtest_filter=No.Such", "--gtest_brief=0"}));

  // The log only grows, and the tail is its last 600 bytes.
  base::writeFileInPlace(tmp.path() + "/connect.log", std::string(5000, 'x'), 0600);
  const std::string again = failureOf([&] { tunnel::spawnDaemonWith(tmp.path(), {"--gtest_filter=No.Such"}); });
  const std::string tail = again.substr(again.find('\n') + 1);
  EXPECT_EQ(tail.size(), 600u);
  EXPECT_GT(base::readFile(tmp.path() + "/connect.log").size(), 5000u);

  base::writeFileInPlace(tmp.path() + "/daemon-args.json", "[]", 0600);
  EXPECT_EQ(failureOf([&] { tunnel::loadDaemonArgs(tmp.path()); }), "no recorded daemon arguments");
}

}  // namespace
