// The agent's runtime: supervised services, scheduled jobs with their run history, and write-only
// secrets that are injected into bound services and jobs as environment variables when they start.
// One mutex guards all of it; a supervision thread reaps children, restarts services by their
// policy, kills children that ignore a stop request, and starts jobs when they are due. Procedures
// run on the server's threads and may wait for a child to stop, never for a job run to end.
// User errors are thrown as ConnectError with the code and message the caller gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_store.hpp"
#include "agent/schedule.hpp"
#include "kit/spawn.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace lab {

struct RuntimeOptions {
  std::string dataDir;       // state, secrets and logs; created owner-only
  std::string workspaceDir;  // the default working directory of commands; created when missing
  std::string zoneinfoDir = "/usr/share/zoneinfo";
  std::chrono::milliseconds stopGrace{5000};  // SIGTERM, then SIGKILL after this long
  std::vector<std::string> baseEnv;           // the environment of every child, before secrets
  // The wall clock in Unix seconds; empty: the system's. Tests move it to bring a due time near.
  std::function<std::int64_t()> clock;
};

class Runtime {
 public:
  // Loads what the data folder holds; nothing runs until start(). Throws when the folders cannot be
  // created or the saved state cannot be read.
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the supervision thread and every saved service.
  void start();
  // Stops every child (waiting for them), then the thread; later calls answer "unavailable".
  void shutdown();
  // Stops every child and forgets all services, jobs, runs, logs and secrets.
  void reset();

  tarnwick::agent::v1::Service createService(const tarnwick::agent::v1::CreateServiceRequest& request);
  tarnwick::agent::v1::ListServicesResponse listServices();
  tarnwick::agent::v1::Service restartService(const std::string& name);
  void removeService(const std::string& name);

  tarnwick::agent::v1::CronJob addCron(const tarnwick::agent::v1::AddCronRequest& request);
  tarnwick::agent::v1::ListCronResponse listCron();
  // Starts the job now and returns its run at once: still running, unless it could not start at all.
  tarnwick::agent::v1::CronRun runCron(const std::string& name);
  // Up to `limit` runs, newest first; 0 means all of them.
  tarnwick::agent::v1::CronHistoryResponse cronHistory(const std::string& name, int limit);
  void setCronEnabled(const std::string& name, bool enabled);
  void removeCron(const std::string& name);

  // True when a secret of that name was replaced.
  bool setSecret(const std::string& name, const std::string& value);
  tarnwick::agent::v1::ListSecretsResponse listSecrets();
  // The restart hint for the caller.
  std::string bindSecret(const std::string& name, const std::string& kind, const std::string& target);
  std::string unbindSecret(const std::string& name, const std::string& kind, const std::string& target);
  // The bindings the secret had.
  std::vector<SecretBindingDef> removeSecret(const std::string& name);

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  // The pause before restarting a service that ended; it doubles with every quick failure.
  static constexpr std::chrono::milliseconds FirstBackoff{500};

  struct Proc {
    ChildProcess child;
    bool stopping = false;
    std::optional<Clock::time_point> killAt;
    std::optional<int> exitCode;
    std::function<void(const Proc& proc, int exitCode)> onExit;  // called with the lock held
  };
  struct ServiceEntry {
    ServiceDef def;
    std::shared_ptr<Proc> proc;
    Clock::time_point startedAt;
    std::optional<Clock::time_point> restartAt;
    std::chrono::milliseconds backoff = FirstBackoff;
  };
  struct JobEntry {
    CronDef def;
    CronSchedule schedule;
    std::shared_ptr<const Zone> zone;
    std::optional<std::int64_t> nextRun;  // Unix seconds
  };

  std::int64_t unixNow() const;
  void loop();
  void wake() const;
  int pollTimeoutLocked() const;
  void reapLocked();
  void escalateLocked();
  void restartDueLocked();
  void runDueJobsLocked();

  void checkOpenLocked() const;
  // Starts a child. One that cannot start has ended with 127 on return, with a note in its log, and
  // its onExit has not run yet: the caller calls settleLocked once it has stored the process.
  std::shared_ptr<Proc> launchLocked(const std::string& command, const std::string& cwd, const std::string& logPath,
                                     const std::string& kind, const std::string& target,
                                     std::function<void(const Proc&, int)> onExit);
  void settleLocked(const std::shared_ptr<Proc>& proc);
  void endedLocked(Proc& proc, int exitCode);
  void callOnExit(Proc& proc);
  void stopLocked(Proc& proc);
  // Takes its own reference: the caller's may be replaced by a new process while this waits.
  void stopAndWait(Lock& lock, std::shared_ptr<Proc> proc);
  void stopEverything(Lock& lock);
  std::vector<std::string> environmentLocked(const std::string& kind, const std::string& target) const;

  std::shared_ptr<ServiceEntry> findServiceLocked(const std::string& name) const;
  std::string serviceLogPath(const std::string& name) const;
  void startServiceLocked(const std::shared_ptr<ServiceEntry>& entry);
  void serviceEndedLocked(const std::weak_ptr<ServiceEntry>& entry, const Proc& proc, int exitCode);
  tarnwick::agent::v1::Service serviceView(const ServiceEntry& entry) const;

  std::shared_ptr<JobEntry> findJobLocked(const std::string& name) const;
  std::shared_ptr<JobEntry> makeJob(CronDef def) const;
  std::shared_ptr<RunRecord> startRunLocked(const JobEntry& job, const std::string& trigger);
  bool jobRunningLocked(const std::string& name) const;
  void pruneHistoryLocked(const std::string& name);
  tarnwick::agent::v1::CronJob jobView(const JobEntry& job) const;

  void forgetBindingsLocked(const std::string& kind, const std::string& target);
  void saveStateLocked() const;
  void saveSecretsLocked() const;

  const RuntimeOptions options_;
  mutable std::mutex mu_;
  std::condition_variable ended_;  // notified whenever a child has ended
  std::vector<std::shared_ptr<ServiceEntry>> services_;
  std::vector<std::shared_ptr<JobEntry>> jobs_;
  std::map<std::string, std::deque<std::shared_ptr<RunRecord>>> history_;  // newest first
  std::map<std::int64_t, std::shared_ptr<Proc>> runProcs_;                 // runs in progress
  std::int64_t lastRunId_ = 0;
  std::vector<SecretRecord> secrets_;
  std::vector<std::shared_ptr<Proc>> live_;  // every child not reaped yet
  int wakeFd_ = -1;
  std::thread thread_;
  bool started_ = false, closed_ = false, quit_ = false;
  bool holding_ = false;  // stopEverything is waiting for the children to end
};

}  // namespace lab
