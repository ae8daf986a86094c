// What the agent keeps across restarts, in its data folder: the definitions of services and jobs
// with the jobs' run history (state.json), and the secrets with their bindings (secrets.json). Both
// files are owner-only and replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lab {

struct ServiceDef {
  std::string name, command, cwd, restart;
};

struct CronDef {
  std::string name, schedule, command, cwd, timezone;
  bool enabled = true;
};

struct RunRecord {
  std::int64_t id = 0;
  std::string job, started, finished;
  int exitCode = 0;
  std::string logPath, trigger;
  bool running = false;
};

struct SecretBindingDef {
  std::string kind, target;
  bool operator==(const SecretBindingDef&) const = default;
};

struct SecretRecord {
  std::string name, value, created, updated;
  std::vector<SecretBindingDef> bindings;
};

struct RuntimeState {
  std::vector<ServiceDef> services;
  std::vector<CronDef> jobs;
  std::vector<RunRecord> runs;  // newest first
  std::int64_t lastRunId = 0;
};

// Missing files read as empty. Throws std::runtime_error for a file that cannot be read or parsed.
RuntimeState loadRuntimeState(const std::string& dataDir);
std::vector<SecretRecord> loadSecrets(const std::string& dataDir);

// Throw std::system_error when the file cannot be written.
void saveRuntimeState(const std::string& dataDir, const RuntimeState& state);
void saveSecrets(const std::string& dataDir, const std::vector<SecretRecord>& secrets);

}  // namespace lab
