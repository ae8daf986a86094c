// The runtime's life cycle, its supervision thread and the handling of children.
#include "agent/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "kit/connect_errors.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

namespace lab {
namespace {

// The supervision thread looks at the clock at least this often, so a changed system time delays
// a due job by no more than this.
constexpr auto MaxSleep = std::chrono::seconds(10);

// Notes from the agent itself in a log the user reads, for failures that leave no output of their own.
void appendNote(const std::string& logPath, const std::string& note) {
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = "tarnwick-agent: " + note + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  base::makeDirs(options_.dataDir, 0700);
  base::makeDirs(options_.dataDir + "/logs", 0700);
  base::makeDirs(options_.workspaceDir, 0755);

  RuntimeState state = loadRuntimeState(options_.dataDir);
  for (auto& def : state.services) {
    auto entry = std::make_shared<ServiceEntry>();
    entry->def = std::move(def);
    services_.push_back(std::move(entry));
  }
  for (auto& def : state.jobs) {
    const std::string name = def.name;
    try {
      jobs_.push_back(makeJob(std::move(def)));
    } catch (const std::exception& err) {
      std::cerr << "tarnwick-lab: dropping saved job " << name << ": " << err.what() << "\n";
    }
  }
  for (auto& run : state.runs) {
    // A run that was in progress when the agent went away has no exit status to report.
    if (run.running) {
      run.running = false;
      run.exitCode = -1;
    }
    history_[run.job].push_back(std::make_shared<RunRecord>(std::move(run)));
  }
  lastRunId_ = state.lastRunId;
  secrets_ = loadSecrets(options_.dataDir);

  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw base::systemError(errno, "eventfd");
}

Runtime::~Runtime() {
  shutdown();
  ::close(wakeFd_);
}

void Runtime::start() {
  Lock lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
  for (const auto& entry : services_) startServiceLocked(entry);
}

void Runtime::shutdown() {
  Lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!started_) return;
  stopEverything(lock);
  quit_ = true;
  wake();
  lock.unlock();
  thread_.join();
}

void Runtime::reset() {
  Lock lock(mu_);
  checkOpenLocked();
  stopEverything(lock);
  services_.clear();
  jobs_.clear();
  history_.clear();
  lastRunId_ = 0;
  secrets_.clear();
  saveStateLocked();
  saveSecretsLocked();
  std::error_code ignored;
  std::filesystem::remove_all(options_.dataDir + "/logs", ignored);
  base::makeDirs(options_.dataDir + "/logs", 0700);
}

void Runtime::checkOpenLocked() const {
  if (closed_ || !started_) throw ConnectError("unavailable", "the agent is shutting down");
  if (holding_) throw ConnectError("unavailable", "the agent is stopping every service and job; try again");
}

std::int64_t Runtime::unixNow() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Runtime::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void Runtime::loop() {
  Lock lock(mu_);
  while (!quit_) {
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    for (const auto& proc : live_) fds.push_back({proc->child.pidfd, POLLIN, 0});
    const int timeout = pollTimeoutLocked();
    // Only this thread closes pidfds (when it reaps), so the set stays valid while unlocked.
    lock.unlock();
    ::poll(fds.data(), fds.size(), timeout);
    std::uint64_t drained;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &drained, sizeof drained);
    lock.lock();
    try {
      reapLocked();
      escalateLocked();
      restartDueLocked();
      runDueJobsLocked();
    } catch (const std::exception& err) {
      // Saving the state failed; the next round tries again, and the agent keeps serving.
      std::cerr << "tarnwick-lab: " << err.what() << "\n";
    }
  }
}

int Runtime::pollTimeoutLocked() const {
  const auto now = Clock::now();
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(MaxSleep);
  const auto consider = [&](Clock::time_point at) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(at - now, Clock::duration::zero())));
  };
  for (const auto& proc : live_) {
    if (proc->killAt) consider(*proc->killAt);
  }
  // Nothing is started meanwhile, so nothing due may shorten the wait to a spin.
  if (holding_ || closed_) return static_cast<int>(wait.count());
  for (const auto& entry : services_) {
    if (entry->restartAt) consider(*entry->restartAt);
  }
  const std::int64_t unix = unixNow();
  for (const auto& job : jobs_) {
    if (job->def.enabled && job->nextRun)
      consider(now + std::chrono::seconds(std::max<std::int64_t>(*job->nextRun - unix, 0)));
  }
  return static_cast<int>(wait.count());
}

void Runtime::reapLocked() {
  bool any = false;
  for (auto it = live_.begin(); it != live_.end();) {
    const std::shared_ptr<Proc> proc = *it;
    const auto code = tryReap(proc->child);
    if (!code) {
      ++it;
      continue;
    }
    it = live_.erase(it);
    endedLocked(*proc, *code);
    any = true;
  }
  if (any) ended_.notify_all();
}

void Runtime::endedLocked(Proc& proc, int exitCode) {
  proc.exitCode = exitCode;
  proc.killAt.reset();
  callOnExit(proc);
}

void Runtime::settleLocked(const std::shared_ptr<Proc>& proc) {
  if (proc->child.pidfd >= 0 || !proc->exitCode) return;
  callOnExit(*proc);
  ended_.notify_all();
}

void Runtime::callOnExit(Proc& proc) {
  if (!proc.onExit) return;
  // Runs on the supervision thread too, where a failure (a full disk when saving) must not end
  // the agent: the end of the child is recorded in memory all the same.
  try {
    proc.onExit(proc, *proc.exitCode);
  } catch (const std::exception& err) {
    std::cerr << "tarnwick-lab: " << err.what() << "\n";
  }
}

void Runtime::escalateLocked() {
  const auto now = Clock::now();
  for (const auto& proc : live_) {
    if (proc->killAt && *proc->killAt <= now) {
      signalGroup(proc->child, SIGKILL);
      proc->killAt.reset();
    }
  }
}

void Runtime::restartDueLocked() {
  if (holding_ || closed_) return;
  const auto now = Clock::now();
  for (const auto& entry : services_) {
    if (entry->restartAt && *entry->restartAt <= now && (!entry->proc || entry->proc->exitCode)) {
      entry->restartAt.reset();
      startServiceLocked(entry);
    }
  }
}

void Runtime::runDueJobsLocked() {
  if (holding_ || closed_) return;
  const std::int64_t now = unixNow();
  for (const auto& job : jobs_) {
    if (!job->def.enabled || !job->nextRun || *job->nextRun > now) continue;
    // One run of a job at a time: a run that is still going when the next one is due skips it.
    const bool start = !jobRunningLocked(job->def.name);
    job->nextRun = job->schedule.nextAfter(now, *job->zone);
    if (start) startRunLocked(*job, "schedule");
  }
}

std::shared_ptr<Runtime::Proc> Runtime::launchLocked(const std::string& command, const std::string& cwd,
                                                     const std::string& logPath, const std::string& kind,
                                                     const std::string& target,
                                                     std::function<void(const Proc&, int)> onExit) {
  auto proc = std::make_shared<Proc>();
  proc->onExit = std::move(onExit);
  try {
    base::makeDirs(std::filesystem::path(logPath).parent_path().string(), 0700);
    proc->child = spawnShell(command, cwd, logPath, environmentLocked(kind, target));
    live_.push_back(proc);
    wake();
  } catch (const std::exception& err) {
    // The shell's own status for a command it could not run.
    appendNote(logPath, std::string("cannot start: ") + err.what());
    proc->exitCode = 127;
  }
  return proc;
}

void Runtime::stopLocked(Proc& proc) {
  if (proc.exitCode || proc.stopping) return;
  proc.stopping = true;
  proc.killAt = Clock::now() + options_.stopGrace;
  signalGroup(proc.child, SIGTERM);
  wake();
}

void Runtime::stopAndWait(Lock& lock, std::shared_ptr<Proc> proc) {
  if (!proc) return;
  stopLocked(*proc);
  ended_.wait(lock, [&proc] { return proc->exitCode.has_value(); });
}

void Runtime::stopEverything(Lock& lock) {
  // Nothing new starts while the children end: no restarts, no due jobs, no procedure calls.
  holding_ = true;
  for (const auto& entry : services_) entry->restartAt.reset();
  const std::vector<std::shared_ptr<Proc>> all = live_;
  for (const auto& proc : all) stopLocked(*proc);
  ended_.wait(lock, [this] { return live_.empty(); });
  holding_ = false;
}

std::vector<std::string> Runtime::environmentLocked(const std::string& kind, const std::string& target) const {
  std::vector<std::string> env = options_.baseEnv;
  const SecretBindingDef binding{kind, target};
  for (const auto& secret : secrets_) {
    if (std::find(secret.bindings.begin(), secret.bindings.end(), binding) == secret.bindings.end()) continue;
    const std::string prefix = secret.name + "=";
    std::erase_if(env, [&prefix](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + secret.value);
  }
  return env;
}

void Runtime::forgetBindingsLocked(const std::string& kind, const std::string& target) {
  const SecretBindingDef binding{kind, target};
  bool changed = false;
  for (auto& secret : secrets_) changed |= std::erase(secret.bindings, binding) > 0;
  if (changed) saveSecretsLocked();
}

void Runtime::saveStateLocked() const {
  RuntimeState state;
  for (const auto& entry : services_) state.services.push_back(entry->def);
  for (const auto& job : jobs_) state.jobs.push_back(job->def);
  for (const auto& [job, runs] : history_) {
    for (const auto& run : runs) state.runs.push_back(*run);
  }
  std::sort(state.runs.begin(), state.runs.end(), [](const RunRecord& a, const RunRecord& b) { return a.id > b.id; });
  state.lastRunId = lastRunId_;
  saveRuntimeState(options_.dataDir, state);
}

void Runtime::saveSecretsLocked() const { saveSecrets(options_.dataDir, secrets_); }

}  // namespace lab
