// Daemon control against real records and real processes: the pid file the status reads, records of
// processes that are not the daemon (never signalled), a stopped daemon, one daemon per interface, and
// a background start that does not come up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "support/real_user.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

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

// A runtime directory of the test's own, so that nothing touches the machine's daemons.
class DaemonRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the records live in a folder only root may change";
    env.set("TARNWICK_RUNTIME_DIR", (tmp.path() + "/run").c_str());
    runtimeDir.emplace("tw0");
  }

  const tunnel::RuntimeDir& runtime() const { return *runtimeDir; }

  // What a stand-in daemon is launched as: this test program, told by its interface name to run only
  // DaemonStandIn.WaitsWhenAsked, which waits there for a signal.
  tunnel::DaemonLaunch standInLaunch() const {
    return tunnel::DaemonLaunch{"--gtest_filter=DaemonStandIn.*", "", "", tmp.path() + "/state", std::nullopt, std::nullopt};
  }

  // A stand-in daemon: this program, run as root with a daemon's command line, waiting for a signal.
  pid_t standIn() const {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> argv{self};
    const auto args = tunnel::daemonArguments(standInLaunch());
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> pointers;
      for (std::string& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      ::setenv("TW_DAEMON_STAND_IN", "1", 1);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    // Until it runs with the daemon's command line: from then on a signal finds it as the daemon.
    std::string want = self + '\0';
    for (const std::string& arg : args) want += arg + '\0';
    for (int i = 0; i < 500 && commandLine(child) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child;
  }

  static std::string commandLine(pid_t pid) {
    try {
      return base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (const std::exception&) {
      return "";
    }
  }

  tunnel::DaemonRecord recordOf(pid_t pid) const {
    return tunnel::DaemonRecord{pid, tunnel::processStartTime(pid).value_or(0), standInLaunch()};
  }

  testsupport::TempDir tmp;
  testsupport::EnvGuard env;
  std::optional<tunnel::RuntimeDir> runtimeDir;
};

TEST_F(DaemonRecords, OnlyTheRecordedDaemonItselfIsStopped) {
  EXPECT_FALSE(tunnel::stopDaemon(runtime()));
  // Recording needs the folders that taking a lock makes.
  runtime().lockStart(std::chrono::milliseconds(0));

  testsupport::Background stranger("/bin/sleep", {"30"});
  const pid_t forked = ::fork();
  if (forked == 0) {
    for (;;) ::pause();
  }
  const pid_t waiting = standIn();
  ASSERT_GT(waiting, 0);
  ASSERT_GT(forked, 0);
  tunnel::DaemonRecord reused = recordOf(waiting);
  reused.startTime += 1;
  tunnel::DaemonRecord absurd = recordOf(waiting);
  absurd.pid = -1;
  const struct {
    const char* name;
    tunnel::DaemonRecord record;
  } untrusted[] = {
      {"another program", recordOf(stranger.pid())},
      {"this program, but not as the daemon", recordOf(forked)},
      {"this program, but a later process under the same number", reused},
      {"no process number", absurd},
  };
  for (const auto& row : untrusted) {
    runtime().record(row.record);
    EXPECT_FALSE(tunnel::stopDaemon(runtime())) << row.name;
    EXPECT_FALSE(runtime().load().has_value()) << row.name << ": the stale record stays";
  }
  EXPECT_TRUE(testsupport::processAlive(stranger.pid()));
  EXPECT_TRUE(testsupport::processAlive(forked));
  EXPECT_TRUE(testsupport::processAlive(waiting));
  ::kill(forked, SIGKILL);
  ::waitpid(forked, nullptr, 0);

  // The daemon itself, also when it was stopped (SIGSTOP) and could not take SIGTERM until woken.
  const pid_t stopped = standIn();
  ASSERT_GT(stopped, 0);
  int status = 0;
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(status));
  for (const pid_t daemon : {waiting, stopped}) {
    runtime().record(recordOf(daemon));
    EXPECT_TRUE(tunnel::stopDaemon(runtime())) << daemon;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << daemon;
  }
}

// Run as a stand-in daemon (above) it waits for a signal; run with the others it checks the command
// line a daemon is launched with.
TEST(DaemonStandIn, WaitsWhenAsked) {
  if (std::getenv("TW_DAEMON_STAND_IN") != nullptr) {
    for (;;) ::pause();
  }
  EXPECT_EQ(tunnel::daemonArguments({"tw0", "", "", "/home/u/.tarnwick", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"connect", "--foreground", "--device", "tw0", "--state", "/home/u/.tarnwick"}));
  EXPECT_EQ(tunnel::daemonArguments({"tw1", "laptop", "ws-1", "/s", 1000, 1000}),
            (std::vector<std::string>{"connect", "--foreground", "--device", "tw1", "--state", "/s", "--name", "laptop",
                                      "--workspace", "ws-1"}));
}

TEST_F(DaemonRecords, OneDaemonPerInterface) {
  const base::UniqueFd held = runtime().holdDaemonLock();
  EXPECT_TRUE(failureOf([&] { runtime().holdDaemonLock(); }).starts_with("a tunnel daemon for tw0 is already running"));
  EXPECT_EQ(failureOf([&] { tunnel::RuntimeDir("tw1").holdDaemonLock(); }), "");
  // The folders are root's and closed to others.
  struct stat st {};
  ASSERT_EQ(::lstat(runtime().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder someone else could change is never trusted.
  ASSERT_EQ(::chmod(runtime().path().c_str(), 0777), 0);
  runtime().record(recordOf(::getpid()));
  EXPECT_FALSE(runtime().load().has_value());
  EXPECT_NE(failureOf([&] { runtime().lockStart(std::chrono::milliseconds(0)); }).find("is not a folder that only root may change"),
            std::string::npos);
}

TEST_F(DaemonRecords, ADaemonThatEndsAtOnceShowsTheLogTail) {
  // This test program itself, started with the daemon's flags: the interface name doubles as a flag
  // that tells it to run no test, so it prints a little and exits.
  const tunnel::DaemonLaunch launch{"--gtest_filter=No.Such", "", "", tmp.path(), std::nullopt, std::nullopt};
  EXPECT_EQ(tunnel::daemonArguments(launch),
            (std::vector<std::string>{"connect", "--foreground", "--device", "--gtest_filter=No.Such", "--state", tmp.path()}));
  const std::string error = failureOf([&] { tunnel::spawnDaemon(runtime(), launch); });
  EXPECT_TRUE(error.starts_with("background tunnel did not come up; recent log:\n")) << error;
  EXPECT_NE(error.find("0 tests"), std::string::npos) << error;

  // The log only grows, and the tail is its last 600 bytes.
  base::writeFileInPlace(tmp.path() + "/connect.log", std::string(5000, 'x'), 0600);
  const std::string again = failureOf([&] { tunnel::spawnDaemon(runtime(), launch); });
  const std::string tail = again.substr(again.find('\n') + 1);
  EXPECT_EQ(tail.size(), 600u);
  EXPECT_GT(base::readFile(tmp.path() + "/connect.log").size(), 5000u);
}

}  // namespace
