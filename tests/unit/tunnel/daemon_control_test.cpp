// The daemon check against real pid files and real processes: live, gone, and malformed records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
