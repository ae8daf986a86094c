// A day on a worker, through the built tarnwick against the lab agent: a service, scheduled jobs and
// a secret from creation to removal, with the exact texts, exit statuses and error lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/base/files.hpp"
#include "support/lab_agent.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/secret_audit.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessResult;

// SetUp starts a new agent for each test, and the tests count on it being empty. The helpers below
// go through run, which is what records their output for the audit.
class WorkerDay : public ::testing::Test {
 protected:
  // Both paths come from the directory that holds the agent's socket: D/s gives D/agent-data and
  // D/workspace. The agent therefore has to exist first.
  void SetUp() override {
    agent_ = std::make_unique<testsupport::LabAgent>();
    const std::string base = std::filesystem::path(agent_->socket()).parent_path();
    data_ = base + "/agent-data";
    workspace_ = base + "/workspace";
  }

  // The day's secret values appear nowhere in what the program printed or in the agent's own log.
  // (What `service logs` and `cron logs` print is the jobs' output, which may show a value on purpose.)
  void TearDown() override {
    audit_.logFile(agent_->logPath());
    EXPECT_THAT(audit_.leaks(), testing::IsEmpty());
  }

  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    testsupport::ProcessOptions options;
    options.env = {{"TARNWICK_AGENT_SOCKET", agent_->socket()}};
    options.input = input;
    ProcessResult r = testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
    // The length is tested before args[1] is read, so a one-word command such as `status` is
    // audited too. The recorded command line leaves out the input, which may be a secret.
    if (args.size() < 2 || args[1] != "logs") {
      std::string line = "tarnwick";
      for (const auto& arg : args) line += " " + arg;
      audit_.output("the output of " + line, r.out);
      audit_.output("the errors of " + line, r.err);
    }
    return r;
  }

  // Runs the command until its output is `want` (a log filling up); returns the last result.
  ProcessResult runUntil(const std::vector<std::string>& args, const std::string& want) const {
    // The whole output is compared, so a half-written log is asked for again after 50 ms. If ten
    // seconds pass without a match, nothing fails here: the caller has to compare the last result.
    ProcessResult r;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      r = run(args);
      if (r.out == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  // Expects success with exactly this output and nothing on standard error.
  void expectOut(const std::vector<std::string>& args, const std::string& out, const std::string& input = "") const {
    // The messages read args[0] and args[1], so this helper and expectFailure need commands of at
    // least two words.
    const ProcessResult r = run(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, out) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
  }

  // Expects the failure line and status, and nothing on standard output.
  void expectFailure(const std::vector<std::string>& args, int status, const std::string& err,
                     const std::string& input = "") const {
    const ProcessResult r = run(args, input);
    EXPECT_EQ(r.status, status) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(r.err, "tarnwick: " + err + "\n") << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
  }

  std::unique_ptr<testsupport::LabAgent> agent_;
  std::string data_, workspace_;
  mutable testsupport::SecretAudit audit_;
};

// The pattern has to cover the whole text. The result points into `text`, so a capture must be
// copied to a string while `text` lives, as the callers do within one statement. After a mismatch
// [1] converts to an empty string.
std::smatch match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(text, m, std::regex(pattern))) << text << "\ndoes not match\n" << pattern;
  return m;
}

// Each line followed by a line break.
std::string lines(std::initializer_list<std::string> each) {
  std::string out;
  for (const auto& line : each) out += line + "\n";
  return out;
}

// Later steps rest on earlier ones: the first process id, the log line from before the restart,
// the two runs of `fail`, the one binding left at the end. Moving a step changes the texts
// expected further down.
TEST_F(WorkerDay, ServicesJobsAndSecretsFromStartToEnd) {
  const std::string serviceLog = data_ + "/logs/services/web.log";
  // The brackets show a missing variable as [] rather than as nothing. With exec, sleep takes over
  // the shell's process id instead of running as its child.
  const std::string command = "echo \"hello from web token=[$API_TOKEN]\"; exec sleep 600";

  // Morning: an empty worker, then a service.
  expectOut({"service", "list"}, "no services yet \u2014 create one with `tarnwick service create`\n");
  ProcessResult r = run({"service", "create", "web", "--command", command});
  ASSERT_EQ(r.status, 0) << r.err;
  // The process id is kept for the list and the status, and to show later that the restart
  // replaced the process.
  const std::string pid = match(r.out, R"(created web \(running\((\d+)\)\)\nlogs: )" + serviceLog + "\n")[1];
  expectOut({"service", "list"}, lines({"NAME             STATE      RESTART    COMMAND",
                                        "web              running(" + pid + ") always     " + command}));
  expectOut({"service", "status", "web"},
            lines({"name     web", "state    running(" + pid + ")", "restart  always", "command  " + command,
                   "cwd      " + workspace_, "logs     " + serviceLog}));
  r = run({"service", "status", "web", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("{\n  \"schema\": \"tarnwick.cli.service/v1\",\n  \"contract_version\": \"0.1\",\n", 0), 0u);
  EXPECT_NE(r.out.find("\"logPath\": \"" + serviceLog + "\""), std::string::npos) << r.out;
  // The service writes in its own time after `create` has answered, hence the polling.
  EXPECT_EQ(runUntil({"service", "logs", "web"}, "hello from web token=[]\n").out, "hello from web token=[]\n");

  // A secret from a pipe, bound to the service, reaches it when it restarts.
  audit_.secret("the first value of API_TOKEN", "first-value");
  audit_.secret("the value of API_TOKEN", "tok-123");
  expectOut({"secrets", "list"}, "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n");
  expectOut({"secrets", "set", "API_TOKEN"}, "stored API_TOKEN\n", "first-value\n");
  // The restarted service logs token=[tok-123]: the second value replaced the first, and the line
  // break that ended the input is not part of it.
  expectOut({"secrets", "set", "API_TOKEN"}, "replaced API_TOKEN\n", "tok-123\n");
  expectOut({"secrets", "bind", "API_TOKEN", "--service", "web"},
            "bound API_TOKEN -> service web\n"
            "service web gets API_TOKEN when it next starts: run `tarnwick service restart web`\n");
  r = run({"secrets", "list"});
  EXPECT_EQ(r.status, 0);
  match(r.out,
        "NAME                     UPDATED                BOUND TO\n"
        "API_TOKEN                \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ   service:web\n");
  r = run({"secrets", "list", "--json"});
  EXPECT_NE(r.out.find("\"schema\": \"tarnwick.cli.secrets/v1\""), std::string::npos);
  EXPECT_EQ(r.out.find("tok-123"), std::string::npos) << "a secret value came back: " << r.out;
  expectOut({"service", "restart", "web"}, "restarted web\n");
  // The log is continued across restarts, so the line from the first start stays above the new
  // one.
  const std::string restartedLog = "hello from web token=[]\nhello from web token=[tok-123]\n";
  EXPECT_EQ(runUntil({"service", "logs", "web"}, restartedLog).out, restartedLog);
  // From here on the service is no longer a target, which is why removing the secret in the
  // evening names only cron:env.
  expectOut({"secrets", "unbind", "API_TOKEN", "--service", "web"},
            "unbound API_TOKEN from service web\n"
            "service web keeps API_TOKEN until it next starts: run `tarnwick service restart web`\n");

  // Scheduled jobs: one that works, one that fails, one that uses the secret.
  expectOut({"cron", "list"}, "no jobs yet \u2014 create one with `tarnwick cron add`\n");
  r = run({"cron", "add", "hello", "--schedule", "0 9 * * *", "--command", "echo hello from cron; pwd", "--timezone",
           "Europe/Berlin"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Nine o'clock is meant in the job's zone, so the offset is +01:00 in winter and +02:00 in
  // summer; 0[12] accepts both. The list must show this time again after disable and enable.
  const std::string nextRun = match(
      r.out, R"(added hello: 0 9 \* \* \* \(Europe/Berlin\)\nnext run: (\d{4}-\d\d-\d\dT09:00:00\+0[12]:00)\n)")[1];
  r = run({"cron", "run", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  match(r.out, "ran hello: exit 0\nlog: " + data_ + "/logs/cron/hello/\\d+\\.log\n");
  expectOut({"cron", "logs", "hello"}, "hello from cron\n" + workspace_ + "\n");

  r = run({"cron", "add", "fail", "--schedule", "@daily", "--command", "echo failing; exit 3"});
  EXPECT_EQ(r.status, 0) << r.err;
  match(r.out, R"(added fail: @daily \(UTC\)\nnext run: \d{4}-\d\d-\d\dT00:00:00Z\n)");
  r = run({"cron", "run", "fail"});
  // Status 2 only says that the job failed; its own code, 3, is in the text. The summary still
  // goes to standard output.
  EXPECT_EQ(r.status, 2);
  match(r.out, "ran fail: exit 3\nlog: " + data_ + "/logs/cron/fail/\\d+\\.log\n");
  EXPECT_EQ(r.err, "tarnwick: job exited with code 3 (see the log above, or `tarnwick cron logs fail`)\n");
  r = run({"cron", "run", "fail", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("{\n  \"schema\": \"tarnwick.cli.cron_run/v1\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"exitCode\": 3,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"trigger\": \"manual\","), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "tarnwick: job exited with code 3 (see the log above, or `tarnwick cron logs fail`)\n");
  r = run({"cron", "history", "fail"});
  EXPECT_EQ(r.status, 0);
  // The two rows are the plain run and the --json run above.
  match(r.out,
        "STARTED                TRIGGER    EXIT     RESULT\n"
        "(\\S{20}   manual     3        failed\n){2}");
  r = run({"cron", "history", "fail", "--limit", "1"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  // The job has run twice, yet the word comes once: the log of a single run is printed, not all of
  // them joined.
  expectOut({"cron", "logs", "fail"}, "failing\n");

  // printf adds no line break, so the log must be the bare value. The schedule fires only on 1
  // January, which leaves the run to the command below.
  r = run({"cron", "add", "env", "--schedule", "0 0 1 1 *", "--command", "printf '%s' \"$API_TOKEN\""});
  EXPECT_EQ(r.status, 0) << r.err;
  match(r.out, R"(added env: 0 0 1 1 \* \(UTC\)\nnext run: \d{4}-01-01T00:00:00Z\n)");
  // Unlike for a service, no restart is mentioned: the variables are given when a run starts, and
  // the next run already prints the value.
  expectOut({"secrets", "bind", "API_TOKEN", "--cron", "env"}, "bound API_TOKEN -> cron env\n");
  EXPECT_EQ(run({"cron", "run", "env"}).status, 0);
  expectOut({"cron", "logs", "env"}, "tok-123");

  expectOut({"cron", "disable", "hello"}, "disabled hello\n");
  // The line breaks on both sides tie the text to one whole row. A disabled job shows no next run.
  EXPECT_NE(run({"cron", "list"}).out.find("\nhello            0 9 * * *      Europe/Berlin    disabled \n"),
            std::string::npos);
  expectOut({"cron", "enable", "hello"}, "enabled hello\n");
  EXPECT_NE(
      run({"cron", "list"}).out.find("\nhello            0 9 * * *      Europe/Berlin    enabled  " + nextRun + "\n"),
      std::string::npos);

  // Evening: everything goes again, each removal confirmed.
  expectFailure({"cron", "remove", "hello"}, 2,
                "removing \"hello\" deletes the job and its run history (re-run with --yes to confirm)");
  expectOut({"cron", "remove", "hello", "--yes"}, "removed hello\n");
  expectFailure({"cron", "logs", "hello"}, 5, "no such cron job \"hello\"");
  EXPECT_EQ(run({"cron", "list"}).out.find("hello"), std::string::npos);

  expectFailure({"secrets", "remove", "API_TOKEN"}, 2,
                "removing \"API_TOKEN\" cannot be undone (re-run with --yes to confirm)");
  expectOut({"secrets", "remove", "API_TOKEN", "--yes"},
            "removed API_TOKEN\nwas bound to cron:env; running targets keep the old value until restarted\n");
  expectOut({"secrets", "list"}, "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n");

  expectFailure({"service", "remove", "web"}, 2,
                "removing \"web\" stops it and deletes its definition (re-run with --yes to confirm)");
  // Read after the refused removal, so it also shows that the service still runs. The last group
  // takes in the remaining lines.
  const std::string livePid =
      match(run({"service", "status", "web"}).out, "name     web\nstate    running\\((\\d+)\\)\n(?:.*\n)*")[1];
  EXPECT_NE(livePid, pid) << "the restart started a new process";
  EXPECT_FALSE(testsupport::processAlive(std::stoi(pid)));
  // The check after the removal proves something only if the process was alive before. It does not
  // poll: once `remove` has answered, the process must be gone.
  ASSERT_TRUE(testsupport::processAlive(std::stoi(livePid)));
  expectOut({"service", "remove", "web", "--yes"}, "removed web\n");
  EXPECT_FALSE(testsupport::processAlive(std::stoi(livePid)));
  expectOut({"service", "list"}, "no services yet \u2014 create one with `tarnwick service create`\n");
}

TEST_F(WorkerDay, WrongRequestsFailWithTheAgentsMessageAndTheirCode) {
  ASSERT_EQ(run({"service", "create", "web", "--command", "exec sleep 600"}).status, 0);
  ASSERT_EQ(run({"cron", "add", "never", "--schedule", "0 0 1 1 *", "--command", "true"}).status, 0);
  ASSERT_EQ(run({"secrets", "set", "TOKEN"}, "x").status, 0);
  const std::string nameRule = ": use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
  // Rows without `input` get an empty one. The status does not follow from the problem alone: an
  // unknown service gives 5 from `restart` but 2 from `status` and `logs`.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string input;
  };
  // The value for BIG is one byte over the limit of 65536. In `0 0 30 2 *` each field is in range,
  // but 30 February never comes.
  const Row rows[] = {
      {{"service", "create", "x", "--command", "true", "--restart", "sometimes"},
       2,
       "invalid restart policy \"sometimes\": use always, on-failure or never"},
      {{"service", "create", "a/b", "--command", "true"}, 2, "invalid service name \"a/b\"" + nameRule},
      {{"service", "create", "x", "--command", "true", "--cwd", "relative"},
       2,
       "working directory \"relative\" is not an absolute path"},
      {{"service", "create", "web", "--command", "true"}, 5, "service \"web\" already exists"},
      {{"service", "restart", "nope"}, 5, "no such service \"nope\""},
      {{"service", "status", "Web"}, 2, "no such service \"Web\" (run `tarnwick service list`)"},
      {{"service", "logs", "nope"}, 2, "no such service \"nope\" (run `tarnwick service list`)"},
      {{"cron", "add", "x", "--schedule", "61 * * * *", "--command", "true"},
       2,
       "invalid schedule \"61 * * * *\": minute: 61 is out of range 0-59"},
      {{"cron", "add", "x", "--schedule", "0 0 30 2 *", "--command", "true"},
       2,
       "invalid schedule \"0 0 30 2 *\": it matches no date"},
      {{"cron", "add", "x", "--schedule", "* * * * *", "--command", "true", "--timezone", "Mars/Olympus"},
       2,
       "unknown time zone \"Mars/Olympus\": use an IANA name such as Europe/Berlin"},
      {{"cron", "run", "nope"}, 5, "no such cron job \"nope\""},
      {{"cron", "history", "nope"}, 5, "no such cron job \"nope\""},
      {{"cron", "history", "never", "--limit", "-1"}, 2, "limit must not be negative: got -1"},
      {{"cron", "logs", "never"}, 2, "job \"never\" has not run yet (run it now with `tarnwick cron run never`)"},
      {{"cron", "enable", "nope"}, 5, "no such cron job \"nope\""},
      {{"secrets", "set", "1BAD"},
       2,
       "invalid secret name \"1BAD\": use letters, digits and '_', starting with a letter or '_' (it becomes an "
       "environment variable)",
       "value\n"},
      {{"secrets", "set", "BIG"},
       2,
       "secret value is longer than 65536 bytes (nothing was stored; store a shorter value)",
       std::string(65537, 'x')},
      {{"secrets", "bind", "NOPE", "--service", "web"}, 5, "no such secret \"NOPE\""},
      {{"secrets", "bind", "TOKEN"}, 2, "name exactly one target (--service NAME or --cron NAME)"},
      {{"secrets", "bind", "TOKEN", "--service", "web", "--cron", "never"},
       2,
       "name exactly one target (--service NAME or --cron NAME)"},
      {{"secrets", "unbind", "TOKEN"}, 2, "name exactly one target (--service NAME or --cron NAME)"},
      {{"secrets", "bind", "TOKEN", "--cron", "nope"}, 5, "no such cron job \"nope\""},
      {{"secrets", "unbind", "TOKEN", "--service", "web"}, 5, "secret \"TOKEN\" is not bound to service \"web\""},
      {{"secrets", "remove", "NOPE", "--yes"}, 5, "no such secret \"NOPE\""},
  };
  // Each request must leave the agent unchanged, so the order of rows is free. The expectations
  // are not fatal, so a failing row does not hide later ones.
  for (const auto& row : rows) expectFailure(row.args, row.status, row.err, row.input);

  const ProcessResult list = run({"secrets", "list"});
  EXPECT_EQ(list.out.find("BIG"), std::string::npos) << "an over-long value was stored: " << list.out;
  EXPECT_EQ(run({"service", "list"}).out.find("\nx "), std::string::npos);
}

TEST_F(WorkerDay, LogsThatAreMissingOrUnreadable) {
  const std::string log = data_ + "/logs/services/quiet.log";
  ASSERT_EQ(run({"service", "create", "quiet", "--command", "exec sleep 600"}).status, 0);
  // The service has printed nothing, which is a success with empty output, unlike the missing log
  // further down.
  expectOut({"service", "logs", "quiet"}, "");
  // Success here shows that the empty file existed. It also frees the name, without which mkdir
  // would fail.
  ASSERT_TRUE(std::filesystem::remove(log));
  expectFailure({"service", "logs", "quiet"}, 2,
                "no log yet at " + log + " (the job or service may not have produced output yet)");
  // A directory in its place cannot be read as a file, for root as for anyone.
  ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
  expectFailure({"service", "logs", "quiet"}, 5, "read " + log + ": is a directory");
}

// A log comes out as it is on disk, however long: past the size of any state file the program reads
// whole, with the job's own terminal escapes and bytes that are not text left raw, as cat leaves them.
// A full disk behind standard output stops it with the write's error.
TEST_F(WorkerDay, LogsOfAnyLengthComeOutAsTheyAre) {
  const std::string log = data_ + "/logs/services/chatty.log";
  ASSERT_EQ(run({"service", "create", "chatty", "--command", "exec sleep 600"}).status, 0);
  std::string bytes;
  // Stops at the first line that takes the text past DefaultReadLimit, so the log exceeds it
  // whatever its value.
  for (int n = 0; bytes.size() <= base::DefaultReadLimit; ++n) bytes += "line " + std::to_string(n) + " of a long day\n";
  bytes += std::string("\x1b[31mred\x1b[0m \x00\xff no newline at the end", 36);
  base::writeFileInPlace(log, bytes, 0644);

  const ProcessResult r = run({"service", "logs", "chatty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The contents are compared as a plain condition, because EXPECT_EQ on the strings would print
  // both long logs when they differ.
  EXPECT_EQ(r.out.size(), bytes.size());
  EXPECT_TRUE(r.out == bytes) << "the log came out changed";

  testsupport::ProcessOptions options;
  options.env = {{"TARNWICK_AGENT_SOCKET", agent_->socket()}};
  // The shell gets the binary as $0 and the rest as $@, and exec puts the program in its place, so
  // status and errors are the program's own. Each write to /dev/full fails as on a full disk.
  const ProcessResult full =
      testsupport::runProcess("sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", TW_TARNWICK_BINARY, "service", "logs", "chatty"},
                              options);
  EXPECT_EQ(full.status, 5);
  EXPECT_EQ(full.err, "tarnwick: write standard output: no space left on device\n");
}

TEST_F(WorkerDay, SecretValuesAreReadBeforeTheAgentIsAsked) {
  testsupport::TempDir dir;
  testsupport::ProcessOptions options;
  // No agent listens in the new directory. run would not do here, as it sets the socket of the
  // fixture's agent.
  options.env = {{"TARNWICK_AGENT_SOCKET", dir.path() + "/agent.sock"}};
  options.input = "value\n";
  ProcessResult r = testsupport::runProcess(TW_TARNWICK_BINARY, {"secrets", "set", "TOKEN"}, options);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err,
            "tarnwick: cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)\n");
  // 65537 bytes give 2 where the short value gave 5, with no agent in either case: the length is
  // checked before connecting.
  options.input = std::string(65537, 'x');
  r = testsupport::runProcess(TW_TARNWICK_BINARY, {"secrets", "set", "TOKEN"}, options);
  EXPECT_EQ(r.status, 2) << "the value is refused before the agent is looked for";
}

TEST_F(WorkerDay, SecretsSetAsksAtAHiddenPromptOnATerminal) {
  testsupport::Pty pty;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Environment and arguments are built before the fork, so the child only calls dup2, execve and
  // _exit, which are allowed there even if the test process has several threads. envp points into
  // env, which must stay unchanged until then.
  std::vector<std::string> env = testsupport::buildEnv({{"TARNWICK_AGENT_SOCKET", agent_->socket()}}, {});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char program[] = TW_TARNWICK_BINARY;
  char secrets[] = "secrets";
  char set[] = "set";
  char name[] = "TYPED";
  char* argv[] = {program, secrets, set, name, nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pty.slave(), 0);
    dup2(pty.slave(), 2);
    dup2(out[1], 1);
    execve(program, argv, envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffers the child copied
    // from the test program.
    _exit(127);
  }
  // If the parent kept this end open, the read below would block for good when the child had
  // written nothing.
  close(out[1]);
  // Typing has to wait for this: with echo on, the terminal itself would put the value on the
  // screen.
  ASSERT_TRUE(pty.waitForEchoOff(10s));
  EXPECT_EQ(pty.screen(200ms), "value for TYPED (input hidden): ");
  audit_.secret("the typed value of TYPED", "typed value");
  pty.type("typed value\r");
  int status = -1;
  // The answer is 13 bytes and fits in the pipe's buffer, so the child can end before it is read,
  // and one read then fetches it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buf[256];
  const ssize_t n = read(out[0], buf, sizeof buf);
  close(out[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "stored TYPED\n");
  EXPECT_EQ(pty.screen(100ms), "\r\n") << "only the end of the prompt's line, never the value";

  ASSERT_EQ(run({"cron", "add", "show", "--schedule", "@daily", "--command", "printf '%s' \"$TYPED\""}).status, 0);
  expectOut({"secrets", "bind", "TYPED", "--cron", "show"}, "bound TYPED -> cron show\n");
  ASSERT_EQ(run({"cron", "run", "show"}).status, 0);
  expectOut({"cron", "logs", "show"}, "typed value");
}

// A manual run is answered as it starts and followed from the command: jobs that run long, more of
// them than the agent has threads, keep nobody else waiting.
TEST_F(WorkerDay, LongManualRunsKeepTheAgentAnswering) {
  // This must stay above the agent's number of threads, or the test would pass even if each run
  // held one.
  constexpr int Jobs = 6;
  std::vector<testsupport::PipedChild> followers;
  for (int i = 0; i < Jobs; ++i) {
    const std::string job = "long" + std::to_string(i);
    ASSERT_EQ(run({"cron", "add", job, "--schedule", "@yearly", "--command", "sleep 60"}).status, 0);
    followers.push_back(testsupport::spawnPiped(TW_TARNWICK_BINARY, {"cron", "run", job},
                                                {{"TARNWICK_AGENT_SOCKET", agent_->socket()}}, {}));
  }
  // The runs are all started before the first is looked at, so they overlap. A run may not be
  // recorded yet when its command has just been spawned, hence the polling.
  for (int i = 0; i < Jobs; ++i) {
    const std::string job = "long" + std::to_string(i);
    ProcessResult history;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      history = run({"cron", "history", job});
      if (history.out.find(" running\n") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(history.out.find(" running\n"), std::string::npos) << job << ": " << history.out << history.err;
  }
  EXPECT_EQ(run({"status"}).status, 0);
  expectOut({"secrets", "list"}, "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n");
  // The signal comes before waitpid, which would otherwise block until the follower's job is over.
  // Waiting also collects the ended process.
  for (const auto& follower : followers) {
    ::kill(follower.pid, SIGTERM);
    int status = 0;
    ::waitpid(follower.pid, &status, 0);
    for (int fd : {follower.in, follower.out, follower.err}) ::close(fd);
  }
}

}  // namespace
