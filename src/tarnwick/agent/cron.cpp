// The `cron` commands: add, list, run, history, logs, disable, enable and remove a scheduled job.
#include <chrono>
#include <thread>

#include "tarnwick/agent/call.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/agent/runtime_text.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"

namespace agent {
namespace {

// Manages scheduled jobs by sending requests to the agent, each through callAgent on a fresh
// client. Printing and the checks on a response happen outside callAgent, so their errors keep
// their own codes. Running a job is the one command that calls repeatedly: it starts the run, then
// looks it up in the job's history at this interval until it is no longer running.
constexpr auto RunPollInterval = std::chrono::milliseconds(200);

// `run` as the job's history has it now.
pb::CronRun currentRun(const pb::CronRun& run) {
  // The request names the job, not the run, so the answer can hold other runs of the same job; the
  // ID picks out the right one.
  pb::CronHistoryRequest request;
  request.set_name(run.name());
  const auto response = callAgent([&] { return client()->CronHistory(request); });
  for (const auto& r : response.runs()) {
    if (r.id() == run.id()) return r;
  }
  // Without this error, a run that has dropped out of the history would leave cronRun with no
  // state to follow.
  throw domain::New(domain::CodePlatform, "run " + std::to_string(run.id()) + " of job " + cmd::quote(run.name()) +
                                              " is no longer in its history");
}

}  // namespace

void cronAdd(const std::string& name, const std::string& schedule, const std::string& command, const std::string& cwd,
             const std::string& timezone) {
  pb::AddCronRequest request;
  request.set_name(name);
  request.set_schedule(schedule);
  request.set_command(command);
  request.set_cwd(cwd);
  request.set_timezone(timezone);
  const auto response = callAgent([&] { return client()->AddCron(request); });
  const pb::CronJob& job = response.job();
  cmd::emit("tarnwick.cli.cron/v1", job, [&job] {
    std::string out = "added " + cmd::shown(job.name()) + ": " + cmd::shown(job.schedule()) + " (" +
                      cmd::shown(job.timezone()) + ")\n";
    if (!job.next_run_rfc3339().empty()) out += "next run: " + cmd::shown(job.next_run_rfc3339()) + "\n";
    cmd::writeOut(out);
  });
}

void cronList() {
  const auto response = callAgent([] { return client()->ListCron({}); });
  cmd::emit("tarnwick.cli.crons/v1", response, [&response] { cmd::writeOut(cronListText(response)); });
}

void cronRun(const std::string& name) {
  pb::RunCronRequest request;
  request.set_name(name);
  // The run is copied out because the response is a temporary that ends with this statement.
  pb::CronRun run = callAgent([&] { return client()->RunCron(request); }).run();
  // The agent answers as soon as the run has started; the run is followed in the job's history, one
  // short call at a time, for as long as it takes.
  while (run.running()) {
    std::this_thread::sleep_for(RunPollInterval);
    // A failed lookup throws and ends the command, although the run has already been started.
    run = currentRun(run);
  }
  cmd::emit("tarnwick.cli.cron_run/v1", run, [&run] {
    cmd::writeOut("ran " + cmd::shown(run.name()) + ": exit " + std::to_string(run.exit_code()) + "\nlog: " +
                  cmd::shown(run.log_path()) + "\n");
  });
  // The result is emitted first, so a failed job still shows its log path. An exit code of 3
  // prints "exit 3" and then raises a user error that mentions 3; the error's own code stays
  // CodeUserError.
  if (run.exit_code() != 0) {
    throw domain::New(domain::CodeUserError, "job exited with code " + std::to_string(run.exit_code()))
        .WithHint("see the log above, or `tarnwick cron logs " + cmd::shown(run.name()) + "`");
  }
}

void cronHistory(const std::string& name, int limit) {
  pb::CronHistoryRequest request;
  request.set_name(name);
  request.set_limit(limit);
  const auto response = callAgent([&] { return client()->CronHistory(request); });
  cmd::emit("tarnwick.cli.cron_history/v1", response, [&response] { cmd::writeOut(cronHistoryText(response)); });
}

void cronLogs(const std::string& name) {
  pb::CronHistoryRequest request;
  request.set_name(name);
  request.set_limit(1);
  const auto response = callAgent([&] { return client()->CronHistory(request); });
  if (response.runs().empty()) {
    throw domain::New(domain::CodeUserError, "job " + cmd::quote(name) + " has not run yet")
        .WithHint("run it now with `tarnwick cron run " + cmd::shown(name) + "`");
  }
  // An empty log path is left to openLog, which reports that there is no log yet.
  catFile(response.runs(0).log_path());
}

void setCronEnabled(const std::string& name, bool enabled) {
  pb::SetCronEnabledRequest request;
  request.set_name(name);
  request.set_enabled(enabled);
  // The response is not used; getting past this line without an exception is what allows the
  // message below.
  callAgent([&] { return client()->SetCronEnabled(request); });
  cmd::writeOut(std::string(enabled ? "enabled " : "disabled ") + cmd::shown(name) + "\n");
}

void cronRemove(const std::string& name, bool yes) {
  // Refused before any request is made, so without --yes the agent is not contacted.
  if (!yes) {
    throw domain::New(domain::CodeUserError, "removing " + cmd::quote(name) + " deletes the job and its run history")
        .WithHint("re-run with --yes to confirm");
  }
  pb::RemoveCronRequest request;
  request.set_name(name);
  callAgent([&] { return client()->RemoveCron(request); });
  cmd::writeOut("removed " + cmd::shown(name) + "\n");
}

}  // namespace agent
