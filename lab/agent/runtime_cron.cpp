// Scheduled jobs: definitions with a schedule in a time zone, runs started by the schedule or on
// request, each with its own log, and a bounded history per job.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "agent/rules.hpp"
#include "agent/runtime.hpp"
#include "kit/connect_errors.hpp"

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;

// Runs kept per job; older ones go, with their logs.
constexpr std::size_t HistoryKept = 100;

ConnectError noSuchJob(const std::string& name) {
  return ConnectError("not_found", "no such cron job \"" + name + "\"");
}

// The exit code and finish time mean something only once running is false; until the child ends
// they are whatever the new record started with.
v1::CronRun runView(const RunRecord& r) {
  v1::CronRun run;
  run.set_id(r.id);
  run.set_name(r.job);
  run.set_started_rfc3339(r.started);
  run.set_finished_rfc3339(r.finished);
  run.set_exit_code(r.exitCode);
  run.set_log_path(r.logPath);
  run.set_trigger(r.trigger);
  run.set_running(r.running);
  return run;
}

}  // namespace

// Callers turn a bad schedule into their own error: parse throws std::invalid_argument. The method
// touches only the constant options and its own new entry, so it needs no lock, and addCron runs
// it before taking one.
std::shared_ptr<Runtime::JobEntry> Runtime::makeJob(CronDef def) const {
  auto job = std::make_shared<JobEntry>();
  job->schedule = CronSchedule::parse(def.schedule);
  job->zone = loadZone(def.timezone, options_.zoneinfoDir);
  if (def.enabled) job->nextRun = job->schedule.nextAfter(unixNow(), *job->zone);
  // Moved last, since the lines above still read the schedule, time zone and enabled flag from
  // def.
  job->def = std::move(def);
  return job;
}

std::shared_ptr<Runtime::JobEntry> Runtime::findJobLocked(const std::string& name) const {
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&name](const auto& j) { return j->def.name == name; });
  return it == jobs_.end() ? nullptr : *it;
}

// Looks through the whole history, not just the newest run: runs may overlap, so an older one can
// still be going after a newer one has ended.
bool Runtime::jobRunningLocked(const std::string& name) const {
  const auto it = history_.find(name);
  return it != history_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](const auto& r) { return r->running; });
}

// The order matters here: the record enters the history, the child is launched, its process is
// stored under the run's id, and only then may the exit callback run.
std::shared_ptr<RunRecord> Runtime::startRunLocked(const JobEntry& job, const std::string& trigger) {
  auto run = std::make_shared<RunRecord>();
  // Ids come from one counter for all jobs, so a single job's ids may have gaps, such as 4, 7, 8.
  // The id names the log file and is the key in runProcs_, so it must not repeat.
  run->id = ++lastRunId_;
  run->job = job.def.name;
  run->started = rfc3339(unixNow());
  run->trigger = trigger;
  run->running = true;
  run->logPath = options_.dataDir + "/logs/cron/" + job.def.name + "/" + std::to_string(run->id) + ".log";
  history_[job.def.name].push_front(run);
  pruneHistoryLocked(job.def.name);

  // The callback holds its own reference to the record, so it can still write the outcome after
  // removeCron has dropped the job's history.
  const auto proc = launchLocked(job.def.command, job.def.cwd, run->logPath, "cron", job.def.name,
                                 [this, run](const Proc&, int exitCode) {
                                   run->running = false;
                                   run->exitCode = exitCode;
                                   run->finished = rfc3339(unixNow());
                                   runProcs_.erase(run->id);
                                   saveStateLocked();
                                 });
  // Stored before settleLocked, because a command that could not start has its callback called
  // there. Its erase must find this entry; stored afterwards, the entry of an ended run would stay
  // in the map. Such a run is returned with running false and exit code 127.
  runProcs_[run->id] = proc;
  saveStateLocked();
  settleLocked(proc);
  return run;
}

void Runtime::pruneHistoryLocked(const std::string& name) {
  auto& runs = history_[name];
  // Drops from the old end and stops at a run still in progress, whose log is being written. With
  // 101 runs and the oldest still running nothing goes; a later start trims the excess once that
  // run has ended.
  while (runs.size() > HistoryKept && !runs.back()->running) {
    std::remove(runs.back()->logPath.c_str());
    runs.pop_back();
  }
}

v1::CronJob Runtime::jobView(const JobEntry& job) const {
  v1::CronJob j;
  j.set_name(job.def.name);
  j.set_schedule(job.def.schedule);
  j.set_command(job.def.command);
  j.set_cwd(job.def.cwd);
  j.set_timezone(job.def.timezone);
  j.set_enabled(job.def.enabled);
  // Uses the zone's offset at the run itself, not the current one, so a run due after a clock
  // change shows the right local time.
  if (job.def.enabled && job.nextRun) j.set_next_run_rfc3339(rfc3339(*job.nextRun, job.zone->offsetAt(*job.nextRun)));
  return j;
}

v1::CronJob Runtime::addCron(const v1::AddCronRequest& request) {
  checkRuntimeName("cron job", request.name());
  checkCommand(request.command());
  CronDef def{request.name(),
              request.schedule(),
              request.command(),
              workingDirectory(request.cwd(), options_.workspaceDir),
              request.timezone().empty() ? "UTC" : request.timezone(),
              true};
  std::shared_ptr<JobEntry> job;
  // The message goes to the caller as it is: the schedule "0 9 *" is answered with "expected 5
  // fields" and "got 3".
  try {
    job = makeJob(std::move(def));
  } catch (const std::invalid_argument& err) {
    throw ConnectError("invalid_argument", err.what());
  }
  Lock lock(mu_);
  checkOpenLocked();
  // Checked under the same lock as the push_back below, so of two concurrent adds with one name
  // only one succeeds.
  if (findJobLocked(job->def.name))
    throw ConnectError("already_exists", "cron job \"" + job->def.name + "\" already exists");
  jobs_.push_back(job);
  saveStateLocked();
  wake();
  return jobView(*job);
}

v1::ListCronResponse Runtime::listCron() {
  Lock lock(mu_);
  v1::ListCronResponse response;
  for (const auto& job : jobs_) *response.add_jobs() = jobView(*job);
  return response;
}

// Neither the enabled flag nor a run in progress is looked at: a disabled job can be run by hand,
// and runs may overlap.
v1::CronRun Runtime::runCron(const std::string& name) {
  Lock lock(mu_);
  checkOpenLocked();
  const auto job = findJobLocked(name);
  if (!job) throw noSuchJob(name);
  // The run is answered as it starts: a server thread waiting for a child would be taken from every
  // other caller for as long as the job takes.
  return runView(*startRunLocked(*job, "manual"));
}

v1::CronHistoryResponse Runtime::cronHistory(const std::string& name, int limit) {
  if (limit < 0) throw ConnectError("invalid_argument", "limit must not be negative: got " + std::to_string(limit));
  Lock lock(mu_);
  if (!findJobLocked(name)) throw noSuchJob(name);
  v1::CronHistoryResponse response;
  const auto it = history_.find(name);
  if (it == history_.end()) return response;
  for (const auto& run : it->second) {
    if (limit > 0 && response.runs_size() >= limit) break;
    *response.add_runs() = runView(*run);
  }
  return response;
}

void Runtime::setCronEnabled(const std::string& name, bool enabled) {
  Lock lock(mu_);
  checkOpenLocked();
  const auto job = findJobLocked(name);
  if (!job) throw noSuchJob(name);
  job->def.enabled = enabled;
  // The next run is counted from now, so times that passed while the job was disabled are not made
  // up for.
  job->nextRun.reset();
  if (enabled) job->nextRun = job->schedule.nextAfter(unixNow(), *job->zone);
  saveStateLocked();
  wake();
}

void Runtime::removeCron(const std::string& name) {
  Lock lock(mu_);
  checkOpenLocked();
  const auto job = findJobLocked(name);
  if (!job) throw noSuchJob(name);
  std::erase(jobs_, job);
  forgetBindingsLocked("cron", name);
  // Taken out of the map before any waiting: stopAndWait can let go of the lock, and by then
  // neither the job nor its history may be found under this name. The local list keeps the records
  // alive for the loop below.
  const auto runs = std::move(history_[name]);
  history_.erase(name);
  saveStateLocked();
  for (const auto& run : runs) {
    // Looked up afresh for each run, since a run's callback erases its entry from runProcs_ when
    // the child ends, which makes an iterator kept across the wait invalid.
    if (const auto proc = runProcs_.find(run->id); proc != runProcs_.end())
      stopAndWait(lock, std::shared_ptr(proc->second));
  }
  std::error_code ignored;
  // Comes after the waits, so that no child of these runs is still writing to a log in the folder.
  // A failure to delete is ignored: the job is already gone from the saved state.
  std::filesystem::remove_all(options_.dataDir + "/logs/cron/" + name, ignored);
}

}  // namespace lab
