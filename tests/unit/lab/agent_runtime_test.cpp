// The agent stand-in's runtime in this process, with real children: restart policies, stops that
// need SIGKILL, job runs and their history, the scheduler, secrets reaching their targets,
// persistence across restarts, and what it refuses.
#include "agent/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "kit/connect_errors.hpp"
#include "platform/base/files.hpp"
#include "support/process.hpp"

namespace labtest {
namespace {

namespace v1 = tarnwick::agent::v1;
using namespace std::chrono_literals;

// The result is whole seconds since the Unix epoch, the unit in which the runtime's clock option
// counts and in which skew_ is added.
std::int64_t realNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls every 20 ms until the condition holds. The deadline uses the steady clock, so a change of
// the system's time cannot shorten or stretch the wait. The condition runs on the calling thread
// and may be called many times, so it must tolerate being repeated.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is looked at only after a failed check, so the condition is tried at least
    // once, and a change during the last sleep still counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that does not exist yet reads as empty, which lets a poll begin before a child has
// written anything. A caller therefore cannot tell a missing file from an empty one; where that
// matters, the tests check existence separately.
std::string readOr(const std::string& path) {
  try {
    return base::readFile(path);
  } catch (const std::system_error&) {
    return "";
  }
}

// Counts matches that do not overlap: in "run\nrun\n" the needle "run\n" is found at 0 and 4,
// which gives 2. The needle must not be empty, because the search would then never move forward
// and the loop would not end.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The mask drops the file type bits that stat puts in the same field and keeps the permission,
// setuid, setgid and sticky bits. If stat fails, the failure is recorded and the zeroed struct
// yields 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Gives each test a runtime of its own over a fresh temporary directory, plus helpers that build
// the request messages. Because the fixture is itself named Runtime, the class under test has to
// be written lab::Runtime in here.
class Runtime : public testing::Test {
 protected:
  void SetUp() override { open(); }

  // Kept apart from SetUp so that a test can destroy the runtime and open another one over the
  // same data directory, which is how a restart of the agent is played out.
  void open() {
    lab::RuntimeOptions options;
    options.dataDir = dir_.path() + "/data";
    options.workspaceDir = workspace();
    // Short enough to keep the tests quick, yet long enough to measure: the SIGKILL test expects a
    // stop to take at least this long, so the two values must change together.
    options.stopGrace = 300ms;
    // The list holds no TOKEN. The tests that bind a secret of that name rely on this when they
    // expect a service to print empty brackets before the binding takes effect.
    options.baseEnv = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
    // The lambda reads skew_ on each call, so a test can move the runtime's time while it runs. It
    // captures the fixture by pointer, which means the fixture has to outlive the runtime.
    options.clock = [this] { return realNow() + skew_.load(); };
    // The new runtime is constructed before the assignment destroys the one held until then. To
    // reopen the same data directory without two runtimes overlapping on it, call rt_.reset()
    // first.
    rt_ = std::make_unique<lab::Runtime>(options);
    rt_->start();
  }

  std::string workspace() const { return dir_.path() + "/ws"; }

  v1::Service create(const std::string& name, const std::string& command, const std::string& restart = "always",
                     const std::string& cwd = "") {
    v1::CreateServiceRequest request;
    request.set_name(name);
    request.set_command(command);
    request.set_restart(restart);
    request.set_cwd(cwd);
    return rt_->createService(request);
  }

  v1::CronJob addJob(const std::string& name, const std::string& schedule, const std::string& command,
                     const std::string& timezone = "UTC", const std::string& cwd = "") {
    v1::AddCronRequest request;
    request.set_name(name);
    request.set_schedule(schedule);
    request.set_command(command);
    request.set_timezone(timezone);
    request.set_cwd(cwd);
    return rt_->addCron(request);
  }

  // Fetches the current state anew on each call, so pid and running are up to date. The match is
  // exact. For an unknown name the test is marked failed but goes on with a default message, whose
  // fields are all unset.
  v1::Service service(const std::string& name) {
    // The response is kept in a variable because services() returns a reference into it; looping
    // directly over the call's temporary result could leave the loop with a destroyed message.
    const v1::ListServicesResponse list = rt_->listServices();
    for (const auto& s : list.services()) {
      if (s.name() == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    return {};
  }

  // Asks the runtime for the path each time, so the service must still exist. After a removal, use
  // a log path saved beforehand, as the SIGKILL test does.
  std::string logOf(const std::string& name) { return readOr(service(name).log_path()); }

  // Starts a run of `job` and returns it once it has ended, as the job's history then has it.
  v1::CronRun ranToTheEnd(const std::string& job) {
    const v1::CronRun started = rt_->runCron(job);
    // Starts from the answer of runCron, so there is something to return even if the history never
    // shows the run. After a timeout the last state seen is returned, with the failure already
    // recorded.
    v1::CronRun run = started;
    EXPECT_TRUE(eventually([&] {
      // A limit of 0 asks for the whole history. The run is then picked by its id, since earlier
      // runs of the same job are in the list too.
      const auto history = rt_->cronHistory(job, 0);
      for (const auto& r : history.runs()) {
        if (r.id() == started.id()) run = r;
      }
      return !run.running();
    }));
    return run;
  }

  // Members are destroyed in reverse order, and the order here depends on that: rt_ goes first,
  // while skew_, which its clock reads, and the directory holding its data are still there.
  testsupport::TempDir dir_;
  // Seconds added to the real time. It is atomic so that a test can set it while the runtime reads
  // the clock on another thread.
  std::atomic<std::int64_t> skew_{0};
  std::unique_ptr<lab::Runtime> rt_;
};

TEST_F(Runtime, RestartPoliciesDecideWhetherAnEndedServiceStartsAgain) {
  struct Row {
    const char* name;
    const char* restart;
    const char* command;
    bool restarts;
  };
  // One row for each way of ending under the policies: success, a non-zero exit and death by a
  // signal. In "kill -9 $$" the shell kills itself, which on-failure has to treat like a bad exit
  // code.
  const Row rows[] = {
      {"always-ok", "always", "echo run", true},
      {"always-default", "", "echo run", true},
      {"failure-bad", "on-failure", "echo run; exit 1", true},
      {"failure-killed", "on-failure", "echo run; kill -9 $$", true},
      {"failure-ok", "on-failure", "echo run", false},
      {"never-bad", "never", "echo run; exit 1", false},
  };
  for (const auto& row : rows) {
    const v1::Service s = create(row.name, row.command, row.restart);
    EXPECT_EQ(s.restart(), *row.restart ? row.restart : "always");
    EXPECT_TRUE(s.enabled());
    EXPECT_EQ(s.cwd(), workspace());
  }
  for (const auto& row : rows) {
    // A second "run" line proves that a restarting service was started again. The others need only
    // one line here; that no second one follows is checked after the pause below.
    EXPECT_TRUE(eventually([&] { return count(logOf(row.name), "run\n") >= (row.restarts ? 2u : 1u); })) << row.name;
    if (!row.restarts) {
      EXPECT_TRUE(eventually([&] { return !service(row.name).running(); })) << row.name;
    }
  }
  // Longer than the pause before a first restart.
  std::this_thread::sleep_for(1s);
  for (const auto& row : rows) {
    // Services that restart are left out because they keep starting and ending, so neither their
    // log nor their running state has a fixed value to compare with.
    if (row.restarts) continue;
    EXPECT_EQ(logOf(row.name), "run\n") << row.name;
    const v1::Service s = service(row.name);
    EXPECT_FALSE(s.running()) << row.name;
    EXPECT_EQ(s.pid(), 0) << row.name;
  }
}

TEST_F(Runtime, StopEscalatesToSigkillForTheWholeProcessGroup) {
  // The shell ignores SIGTERM, and ignored signals stay ignored in the programs it starts, so the
  // sleep survives SIGTERM as well. The sleep's pid goes to a file in the working directory, and
  // wait keeps the shell alive beside it.
  const v1::Service s = create("stubborn", "trap '' TERM; sleep 600 & echo $! > sleeper.pid; wait", "always");
  ASSERT_TRUE(s.running());
  std::string sleeper;
  // The shell creates the file before echo writes to it, so the poll waits for content and not
  // merely for the file to exist.
  ASSERT_TRUE(eventually([&] { return !(sleeper = readOr(workspace() + "/sleeper.pid")).empty(); }));
  const pid_t sleeperPid = std::stoi(sleeper);
  ASSERT_TRUE(testsupport::processAlive(s.pid()));
  ASSERT_TRUE(testsupport::processAlive(sleeperPid));

  const auto started = std::chrono::steady_clock::now();
  rt_->removeService("stubborn");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "SIGTERM was ignored, so the grace period runs out";
  // The sleep is a child of the shell and not of the runtime. Killing only the service's own pid
  // would leave it running for ten minutes, so both pids have to disappear.
  EXPECT_TRUE(eventually([&] { return !testsupport::processAlive(s.pid()) && !testsupport::processAlive(sleeperPid); }));
  EXPECT_EQ(rt_->listServices().services_size(), 0);
  EXPECT_FALSE(std::filesystem::exists(s.log_path()));
}

TEST_F(Runtime, RestartStartsAFreshProcess) {
  // With exec the sleep takes over the shell's process, so the service's pid is that of the sleep
  // and no second process is left to stop.
  const v1::Service first = create("web", "echo started; exec sleep 600");
  // Waits for the first line before restarting. Otherwise the first process could be stopped
  // before its echo, and the log would never reach the two lines expected below.
  ASSERT_TRUE(eventually([&] { return logOf("web") == "started\n"; }));
  const v1::Service restarted = rt_->restartService("web");
  EXPECT_TRUE(restarted.running());
  EXPECT_NE(restarted.pid(), first.pid());
  EXPECT_TRUE(eventually([&] { return !testsupport::processAlive(first.pid()); }));
  EXPECT_TRUE(eventually([&] { return logOf("web") == "started\nstarted\n"; })) << logOf("web");
}

TEST_F(Runtime, JobRunsKeepTheirExitCodesLogsAndOrder) {
  // Each run exits with the number of runs before it.
  const v1::CronJob job = addJob("counter", "0 9 * * *",
                                 "n=$(cat count 2>/dev/null || echo 0); echo $((n+1)) > count; "
                                 "echo run $n; pwd; exit $n");
  EXPECT_EQ(job.timezone(), "UTC");
  EXPECT_TRUE(job.enabled());
  // The date depends on the day the test runs, so only the time of day and the UTC suffix are
  // compared.
  EXPECT_TRUE(job.next_run_rfc3339().ends_with("T09:00:00Z")) << job.next_run_rfc3339();

  for (int i = 0; i < 3; ++i) {
    // Each run must have ended before the next one starts, because the command reads the file
    // named count and writes it back. Runs that overlapped could see the same number and exit with
    // the same code.
    const v1::CronRun run = ranToTheEnd("counter");
    EXPECT_EQ(run.exit_code(), i);
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.trigger(), "manual");
    EXPECT_EQ(run.name(), "counter");
    EXPECT_FALSE(run.finished_rfc3339().empty());
    EXPECT_EQ(readOr(run.log_path()), "run " + std::to_string(i) + "\n" + workspace() + "\n");
  }
  const auto all = rt_->cronHistory("counter", 0);
  ASSERT_EQ(all.runs_size(), 3);
  // The history lists the newest run first: the three runs exited with 0, 1 and 2 in that order,
  // so runs(0) holds 2 and runs(2) holds 0, and the ids fall along the list.
  EXPECT_EQ(all.runs(0).exit_code(), 2);
  EXPECT_EQ(all.runs(2).exit_code(), 0);
  EXPECT_GT(all.runs(0).id(), all.runs(1).id());
  EXPECT_EQ(rt_->cronHistory("counter", 2).runs_size(), 2);

  rt_->setCronEnabled("counter", false);
  EXPECT_FALSE(rt_->listCron().jobs(0).enabled());
  EXPECT_EQ(rt_->listCron().jobs(0).next_run_rfc3339(), "");
  rt_->setCronEnabled("counter", true);
  EXPECT_EQ(rt_->listCron().jobs(0).next_run_rfc3339(), job.next_run_rfc3339());

  // The directory is taken from a run's log path before the job is removed, since afterwards the
  // history can no longer be asked for it.
  const std::string logDir = std::filesystem::path(all.runs(0).log_path()).parent_path();
  rt_->removeCron("counter");
  EXPECT_FALSE(std::filesystem::exists(logDir));
  EXPECT_EQ(rt_->listCron().jobs_size(), 0);
  EXPECT_THROW(rt_->cronHistory("counter", 0), lab::ConnectError);
}

TEST_F(Runtime, ACommandThatCannotStartEndsWith127AndSaysWhy) {
  const std::string gone = dir_.path() + "/gone";
  // The directory has to exist while the job is added, because a missing working directory is
  // refused at that point. Removing it afterwards makes the failure happen at the start of the
  // run.
  std::filesystem::create_directory(gone);
  addJob("lost", "0 9 * * *", "echo never", "UTC", gone);
  std::filesystem::remove(gone);
  // Calls runCron directly and not ranToTheEnd, so that the checks see the first answer itself and
  // not a later state from the history.
  const v1::CronRun run = rt_->runCron("lost");
  EXPECT_FALSE(run.running()) << "a run that could not start has ended when it is answered";
  EXPECT_EQ(run.exit_code(), 127);
  EXPECT_NE(readOr(run.log_path()).find("tarnwick-agent: cannot start: working directory " + gone), std::string::npos)
      << readOr(run.log_path());
}

TEST_F(Runtime, TheSchedulerStartsDueJobsInTheirZone) {
  // Two seconds before the next full minute.
  const std::int64_t now = realNow();
  // Moves the runtime's clock to second 58 of the current minute. If the real time is at second
  // 45, the skew is 60 - 45 - 2 = 13; at second 59 it is -1. The job then falls due in about two
  // seconds and not in up to a minute.
  skew_ = 60 - now % 60 - 2;
  addJob("tick", "* * * * *", "echo tick", "Europe/Berlin");
  ASSERT_TRUE(eventually([&] { return rt_->cronHistory("tick", 0).runs_size() > 0; }, 15s));
  // Indexing runs(0) relies on the assertion before it, which stops the test if no run has
  // appeared.
  ASSERT_TRUE(eventually([&] { return !rt_->cronHistory("tick", 0).runs(0).running(); }));
  const v1::CronRun run = rt_->cronHistory("tick", 0).runs(0);
  EXPECT_EQ(run.trigger(), "schedule");
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(readOr(run.log_path()), "tick\n");
}

TEST_F(Runtime, SecretsReachBoundTargetsAtTheirNextStartAndNeverComeBack) {
  // Spaces, quotes, a semicolon and a command substitution would all change if a shell interpreted
  // the value. Reading it back unaltered shows that it arrives as plain data in the environment.
  const std::string value = "s3cret value; $(not run) 'quoted'";
  // The result tells whether a secret of that name was there already: false for the first call,
  // true when the second replaces the value.
  EXPECT_FALSE(rt_->setSecret("TOKEN", "first"));
  EXPECT_TRUE(rt_->setSecret("TOKEN", value));
  create("printer", "echo \"token=[$TOKEN]\"; exec sleep 600");
  ASSERT_TRUE(eventually([&] { return logOf("printer") == "token=[]\n"; }));

  EXPECT_EQ(rt_->bindSecret("TOKEN", "service", "printer"),
            "service printer gets TOKEN when it next starts: run `tarnwick service restart printer`");
  EXPECT_EQ(rt_->bindSecret("TOKEN", "service", "printer"), "") << "binding again changes nothing";
  EXPECT_EQ(logOf("printer"), "token=[]\n") << "a running service keeps its environment";
  rt_->restartService("printer");
  ASSERT_TRUE(eventually([&] { return logOf("printer") == "token=[]\ntoken=[" + value + "]\n"; })) << logOf("printer");

  // printf '%s' adds no newline, so the log can be compared with the value itself. The schedule
  // names January 1 only, which keeps the scheduler from adding runs on other days.
  addJob("job", "0 0 1 1 *", "printf '%s' \"$TOKEN\"");
  EXPECT_EQ(rt_->bindSecret("TOKEN", "cron", "job"), "");
  EXPECT_EQ(readOr(ranToTheEnd("job").log_path()), value);

  EXPECT_EQ(rt_->unbindSecret("TOKEN", "service", "printer"),
            "service printer keeps TOKEN until it next starts: run `tarnwick service restart printer`");
  rt_->restartService("printer");
  // The third start appends another line to the same log. The bracket before the newline belongs
  // to the second start's line, so the match also shows that the empty value came after the one
  // with the secret.
  ASSERT_TRUE(eventually([&] { return logOf("printer").ends_with("]\ntoken=[]\n"); })) << logOf("printer");

  // Nothing the agent answers or writes besides the secrets file holds the value.
  const auto list = rt_->listSecrets();
  ASSERT_EQ(list.secrets_size(), 1);
  EXPECT_EQ(list.secrets(0).bindings_size(), 1);
  EXPECT_EQ(list.secrets(0).bindings(0).target_kind(), "cron");
  // Searching the serialized message covers all its string fields at once, including any that are
  // added to it later.
  EXPECT_EQ(list.SerializeAsString().find("s3cret"), std::string::npos);
  EXPECT_EQ(readOr(dir_.path() + "/data/state.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(modeOf(dir_.path() + "/data"), 0700u);
  EXPECT_EQ(modeOf(dir_.path() + "/data/secrets.json"), 0600u);

  // Returns the bindings that were dropped along with the secret. The service was unbound above,
  // so only the job is left.
  const auto wasBound = rt_->removeSecret("TOKEN");
  ASSERT_EQ(wasBound.size(), 1u);
  EXPECT_EQ(wasBound[0].kind, "cron");
  EXPECT_EQ(wasBound[0].target, "job");
  EXPECT_EQ(readOr(ranToTheEnd("job").log_path()), "");
  EXPECT_EQ(readOr(dir_.path() + "/data/secrets.json").find("s3cret"), std::string::npos);
}

TEST_F(Runtime, RemovingATargetRemovesItsBindings) {
  rt_->setSecret("A", "1");
  create("svc", "exec sleep 600");
  addJob("job", "0 0 1 1 *", "true");
  rt_->bindSecret("A", "service", "svc");
  rt_->bindSecret("A", "cron", "job");
  rt_->removeService("svc");
  rt_->removeCron("job");
  // The secret itself stays; only its bindings go. If they stayed behind, removing the secret
  // would report targets that no longer exist.
  EXPECT_EQ(rt_->listSecrets().secrets(0).bindings_size(), 0);
  EXPECT_TRUE(rt_->removeSecret("A").empty());
}

TEST_F(Runtime, EverythingButRunningChildrenSurvivesARestartOfTheAgent) {
  rt_->setSecret("TOKEN", "kept");
  const v1::Service before = create("keeper", "echo \"started [$TOKEN]\"; exec sleep 600");
  // Bound after the service has started, so the first process prints empty brackets. Only a start
  // after the reopening can print the value, which shows that both the secret and its binding were
  // stored.
  rt_->bindSecret("TOKEN", "service", "keeper");
  addJob("nightly", "0 3 * * *", "echo ran", "Europe/Berlin");
  // Disabling keeps the scheduler from adding a run, so exactly one is expected in the history
  // later. A disabled job can still be run by hand, as the next line does.
  rt_->setCronEnabled("nightly", false);
  const v1::CronRun run = ranToTheEnd("nightly");
  ASSERT_TRUE(eventually([&] { return logOf("keeper") == "started []\n"; }));

  // Destroys the runtime, and this has to come before open() so that the old and the new one never
  // share the data directory.
  rt_.reset();
  EXPECT_TRUE(eventually([&] { return !testsupport::processAlive(before.pid()); })) << "stopping the agent stops its services";

  open();
  const v1::Service after = service("keeper");
  EXPECT_TRUE(after.running());
  EXPECT_NE(after.pid(), before.pid());
  EXPECT_TRUE(eventually([&] { return logOf("keeper") == "started []\nstarted [kept]\n"; })) << logOf("keeper");
  ASSERT_EQ(rt_->listCron().jobs_size(), 1);
  EXPECT_EQ(rt_->listCron().jobs(0).timezone(), "Europe/Berlin");
  EXPECT_FALSE(rt_->listCron().jobs(0).enabled());
  const auto history = rt_->cronHistory("nightly", 0);
  ASSERT_EQ(history.runs_size(), 1);
  EXPECT_EQ(history.runs(0).id(), run.id());
  // Run ids continue from the stored history. Counting from the start again would give a new run
  // the id of an old one.
  EXPECT_EQ(rt_->runCron("nightly").id(), run.id() + 1);
  EXPECT_EQ(rt_->listSecrets().secrets(0).bindings(0).target_name(), "keeper");
}

TEST_F(Runtime, ResetStopsAndForgetsEverything) {
  const v1::Service s = create("svc", "exec sleep 600");
  addJob("job", "0 0 1 1 *", "echo x");
  // The run is not waited for, so reset may meet it while it is still going or just after it has
  // ended.
  rt_->runCron("job");
  rt_->setSecret("A", "1");
  rt_->reset();
  EXPECT_TRUE(eventually([&] { return !testsupport::processAlive(s.pid()); }));
  EXPECT_EQ(rt_->listServices().services_size(), 0);
  EXPECT_EQ(rt_->listCron().jobs_size(), 0);
  EXPECT_EQ(rt_->listSecrets().secrets_size(), 0);
  // The logs directory itself must remain, because is_empty throws for a path that does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/data/logs"));
  EXPECT_EQ(addJob("job", "0 0 1 1 *", "echo x").name(), "job") << "names are free again";
}

TEST_F(Runtime, RefusesWrongRequestsWithTheirCodeAndMessage) {
  // These three exist so that the rows about duplicates, a bad limit and missing bindings reach
  // the check they are meant for and do not fail earlier with "no such".
  create("web", "exec sleep 600");
  addJob("job", "0 0 1 1 *", "true");
  rt_->setSecret("TOKEN", "x");
  const std::string file = dir_.path() + "/file";
  base::writeFileInPlace(file, "", 0600);

  struct Row {
    const char* what;
    std::function<void()> call;
    const char* code;
    std::string message;
  };
  const std::string nameRule = ": use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";
  const std::string secretRule =
      ": use letters, digits and '_', starting with a letter or '_' (it becomes an environment variable)";
  // The calls are stored and run later in the loop, and they capture by reference, so file must
  // stay in scope until then. Values sit right at the limits: a name of 65 letters and a value of
  // 65537 bytes. The string with a NUL is built with its length, since it would otherwise end at
  // that byte. "Web" is unknown although "web" exists, so names are case-sensitive.
  const std::vector<Row> rows = {
      {"service name with a slash", [&] { create("a/b", "true"); }, "invalid_argument",
       "invalid service name \"a/b\"" + nameRule},
      {"empty service name", [&] { create("", "true"); }, "invalid_argument", "invalid service name \"\"" + nameRule},
      {"dot-dot name", [&] { create("..", "true"); }, "invalid_argument", "invalid service name \"..\"" + nameRule},
      {"long name", [&] { create(std::string(65, 'a'), "true"); }, "invalid_argument",
       "invalid service name \"" + std::string(65, 'a') + "\"" + nameRule},
      {"empty command", [&] { create("x", "  "); }, "invalid_argument", "the command is empty"},
      {"bad policy", [&] { create("x", "true", "sometimes"); }, "invalid_argument",
       "invalid restart policy \"sometimes\": use always, on-failure or never"},
      {"relative cwd", [&] { create("x", "true", "always", "app"); }, "invalid_argument",
       "working directory \"app\" is not an absolute path"},
      {"missing cwd", [&] { create("x", "true", "always", "/nonexistent/dir"); }, "invalid_argument",
       "working directory /nonexistent/dir does not exist"},
      {"cwd is a file", [&] { create("x", "true", "always", file); }, "invalid_argument",
       "working directory " + file + " is not a directory"},
      {"duplicate service", [&] { create("web", "true"); }, "already_exists", "service \"web\" already exists"},
      {"restart unknown", [&] { rt_->restartService("Web"); }, "not_found", "no such service \"Web\""},
      {"remove unknown", [&] { rt_->removeService("nope"); }, "not_found", "no such service \"nope\""},
      {"bad schedule", [&] { addJob("x", "* * *", "true"); }, "invalid_argument",
       "invalid schedule \"* * *\": expected 5 fields (minute hour day-of-month month day-of-week), got 3"},
      {"bad zone", [&] { addJob("x", "* * * * *", "true", "Mars/Olympus"); }, "invalid_argument",
       "unknown time zone \"Mars/Olympus\": use an IANA name such as Europe/Berlin"},
      {"bad job name", [&] { addJob("x y", "* * * * *", "true"); }, "invalid_argument",
       "invalid cron job name \"x y\"" + nameRule},
      {"duplicate job", [&] { addJob("job", "* * * * *", "true"); }, "already_exists",
       "cron job \"job\" already exists"},
      {"run unknown", [&] { rt_->runCron("nope"); }, "not_found", "no such cron job \"nope\""},
      {"history unknown", [&] { rt_->cronHistory("nope", 1); }, "not_found", "no such cron job \"nope\""},
      {"negative limit", [&] { rt_->cronHistory("job", -1); }, "invalid_argument",
       "limit must not be negative: got -1"},
      {"enable unknown", [&] { rt_->setCronEnabled("nope", true); }, "not_found", "no such cron job \"nope\""},
      {"remove unknown job", [&] { rt_->removeCron("nope"); }, "not_found", "no such cron job \"nope\""},
      {"secret name with a digit first", [&] { rt_->setSecret("1TOKEN", "x"); }, "invalid_argument",
       "invalid secret name \"1TOKEN\"" + secretRule},
      {"secret name with a dash", [&] { rt_->setSecret("MY-TOKEN", "x"); }, "invalid_argument",
       "invalid secret name \"MY-TOKEN\"" + secretRule},
      {"empty secret name", [&] { rt_->setSecret("", "x"); }, "invalid_argument",
       "invalid secret name \"\"" + secretRule},
      {"NUL in a value", [&] { rt_->setSecret("A", std::string("a\0b", 3)); }, "invalid_argument",
       "a secret value cannot contain a NUL byte: it is passed as an environment variable"},
      {"a value over the command line's limit", [&] { rt_->setSecret("A", std::string(65537, 'x')); },
       "invalid_argument", "a secret value is longer than 65536 bytes"},
      {"a megabyte of name", [&] { rt_->setSecret(std::string(1 << 20, 'A'), "x"); }, "invalid_argument",
       "a secret name is longer than 256 bytes"},
      {"bind unknown secret", [&] { rt_->bindSecret("OTHER", "service", "web"); }, "not_found",
       "no such secret \"OTHER\""},
      {"bind bad kind", [&] { rt_->bindSecret("TOKEN", "job", "job"); }, "invalid_argument",
       "invalid target kind \"job\": use service or cron"},
      {"bind unknown service", [&] { rt_->bindSecret("TOKEN", "service", "nope"); }, "not_found",
       "no such service \"nope\""},
      {"bind unknown job", [&] { rt_->bindSecret("TOKEN", "cron", "nope"); }, "not_found", "no such cron job \"nope\""},
      {"unbind what is not bound", [&] { rt_->unbindSecret("TOKEN", "service", "web"); }, "not_found",
       "secret \"TOKEN\" is not bound to service \"web\""},
      {"remove unknown secret", [&] { rt_->removeSecret("OTHER"); }, "not_found", "no such secret \"OTHER\""},
  };
  for (const auto& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.what << ": accepted";
    } catch (const lab::ConnectError& err) {
      EXPECT_EQ(err.code(), row.code) << row.what;
      EXPECT_EQ(err.what(), row.message) << row.what;
    }
  }
  // Still one service and one job, those created at the top: a refused request must not leave a
  // half-made entry behind.
  EXPECT_EQ(rt_->listServices().services_size(), 1);
  EXPECT_EQ(rt_->listCron().jobs_size(), 1);
  // The limits are those of the command line, not less.
  EXPECT_FALSE(rt_->setSecret(std::string(256, 'B'), std::string(65536, 'x')));
}

}  // namespace
}  // namespace labtest
