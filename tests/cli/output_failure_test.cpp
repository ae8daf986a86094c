// Standard output that cannot take what the program prints: a full disk makes a failed run with the
// write's error, a command's own error still comes first, and a reader that has gone is not shouted at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"


namespace {

using testsupport::ProcessResult;

// The program with its standard output on /dev/full, as `tarnwick ... > /dev/full` runs it.
ProcessResult intoFullDisk(const std::vector<std::string>& args, const std::string& stateDir) {
  std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" > /dev/full", TW_TARNWICK_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::ProcessOptions options;
  options.unsetEnv = {"TARNWICK_CONTROL_URL", "SUDO_USER", "SUDO_UID", "SUDO_GID"};
  options.env = {{"TARNWICK_STATE_DIR", stateDir}, {"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}};
  return testsupport::runProcess("sh", all, options);
}

TEST(OutputFailure, AFullDiskFailsTheRun) {
  testsupport::TempDir state;
  const std::string noSpace = "tarnwick: write standard output: no space left on device\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {{"--version"}, 5, noSpace},
      // Longer than the output buffer: the failure comes while writing, not at the end.
      {{"completion", "bash"}, 5, noSpace},
      {{"status"}, 5, noSpace},
      {{"routing", "test", "example.com"}, 5, noSpace},
      {{"routing", "test", "example.com", "--json"}, 5, noSpace},
      // The command's own failure is the one reported.
      {{"info"}, 5, "tarnwick: cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)\n"},
      {{"bogus"}, 5, "tarnwick: unknown command \"bogus\" for \"tarnwick\"\n"},
  };
  for (const auto& row : rows) {
    const ProcessResult r = intoFullDisk(row.args, state.path());
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, row.err) << row.args[0];
  }
}

// With SIGPIPE ignored (as some parents leave it) a write to a pipe nobody reads fails with EPIPE: the
// run ends as failed, without a line nobody would see.
TEST(OutputFailure, AReaderThatHasGoneEndsTheRunQuietly) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ::close(out[0]);
  const std::vector<std::string> env = testsupport::buildEnv({}, {});
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char program[] = TW_TARNWICK_BINARY;
  char version[] = "--version";
  char* argv[] = {program, version, nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  char buf[256];
  const ssize_t n = ::read(err[0], buf, sizeof buf);
  ::close(err[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace
