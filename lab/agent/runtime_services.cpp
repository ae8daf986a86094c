// Supervised services: created and started at once, restarted by policy with a growing pause
// between quick failures, stopped with SIGTERM and, after a grace period, SIGKILL.
#include <algorithm>
#include <cstdio>

#include "agent/rules.hpp"
#include "agent/runtime.hpp"
#include "kit/connect_errors.hpp"

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds MaxBackoff = 30s;
// A service that ran at least this long before it ended counts as healthy again: its next restart
// comes after the shortest pause.
constexpr auto HealthyRun = 10s;

ConnectError noSuchService(const std::string& name) {
  return ConnectError("not_found", "no such service \"" + name + "\"");
}

bool restartsAfter(const std::string& policy, int exitCode) {
  if (policy == "always") return true;
  if (policy == "on-failure") return exitCode != 0;
  return false;
}

}  // namespace

std::shared_ptr<Runtime::ServiceEntry> Runtime::findServiceLocked(const std::string& name) const {
  const auto it =
      std::find_if(services_.begin(), services_.end(), [&name](const auto& e) { return e->def.name == name; });
  return it == services_.end() ? nullptr : *it;
}

std::string Runtime::serviceLogPath(const std::string& name) const {
  return options_.dataDir + "/logs/services/" + name + ".log";
}

void Runtime::startServiceLocked(const std::shared_ptr<ServiceEntry>& entry) {
  entry->startedAt = Clock::now();
  const std::weak_ptr<ServiceEntry> weak = entry;
  entry->proc =
      launchLocked(entry->def.command, entry->def.cwd, serviceLogPath(entry->def.name), "service", entry->def.name,
                   [this, weak](const Proc& proc, int exitCode) { serviceEndedLocked(weak, proc, exitCode); });
  settleLocked(entry->proc);
}

void Runtime::serviceEndedLocked(const std::weak_ptr<ServiceEntry>& weak, const Proc& proc, int exitCode) {
  const auto entry = weak.lock();
  // A process that was stopped on purpose, or one of a service that was removed or restarted since.
  if (!entry || entry->proc.get() != &proc || proc.stopping) return;
  if (!restartsAfter(entry->def.restart, exitCode) || closed_) return;
  const auto now = Clock::now();
  if (now - entry->startedAt >= HealthyRun) entry->backoff = FirstBackoff;
  entry->restartAt = now + entry->backoff;
  entry->backoff = std::min(entry->backoff * 2, MaxBackoff);
  wake();
}

v1::Service Runtime::serviceView(const ServiceEntry& entry) const {
  v1::Service s;
  s.set_name(entry.def.name);
  s.set_command(entry.def.command);
  s.set_cwd(entry.def.cwd);
  s.set_restart(entry.def.restart);
  s.set_enabled(true);
  const bool running = entry.proc && !entry.proc->exitCode;
  s.set_running(running);
  s.set_pid(running ? entry.proc->child.pid : 0);
  s.set_log_path(serviceLogPath(entry.def.name));
  return s;
}

v1::Service Runtime::createService(const v1::CreateServiceRequest& request) {
  checkRuntimeName("service", request.name());
  checkCommand(request.command());
  ServiceDef def{request.name(), request.command(), workingDirectory(request.cwd(), options_.workspaceDir),
                 restartPolicy(request.restart())};
  Lock lock(mu_);
  checkOpenLocked();
  if (findServiceLocked(def.name)) throw ConnectError("already_exists", "service \"" + def.name + "\" already exists");
  auto entry = std::make_shared<ServiceEntry>();
  entry->def = std::move(def);
  services_.push_back(entry);
  saveStateLocked();
  startServiceLocked(entry);
  return serviceView(*entry);
}

v1::ListServicesResponse Runtime::listServices() {
  Lock lock(mu_);
  v1::ListServicesResponse response;
  for (const auto& entry : services_) *response.add_services() = serviceView(*entry);
  return response;
}

v1::Service Runtime::restartService(const std::string& name) {
  Lock lock(mu_);
  checkOpenLocked();
  auto entry = findServiceLocked(name);
  if (!entry) throw noSuchService(name);
  entry->restartAt.reset();
  stopAndWait(lock, entry->proc);
  // Removed while it stopped, or started again by a concurrent restart: either answer stands.
  entry = findServiceLocked(name);
  if (!entry) throw noSuchService(name);
  checkOpenLocked();
  if (!entry->proc || entry->proc->exitCode) {
    entry->backoff = FirstBackoff;
    startServiceLocked(entry);
  }
  return serviceView(*entry);
}

void Runtime::removeService(const std::string& name) {
  Lock lock(mu_);
  checkOpenLocked();
  const auto entry = findServiceLocked(name);
  if (!entry) throw noSuchService(name);
  std::erase(services_, entry);
  saveStateLocked();
  forgetBindingsLocked("service", name);
  entry->restartAt.reset();
  stopAndWait(lock, entry->proc);
  std::remove(serviceLogPath(name).c_str());
}

}  // namespace lab
