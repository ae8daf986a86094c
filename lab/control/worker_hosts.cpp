// The worker-host supervisor: one thread that compares the store with the hosts it runs and closes
// the gap, so that the server's io thread never waits for a host to come up or go away.
#include "control/worker_hosts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "control/worker_slots.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

constexpr auto PollInterval = std::chrono::milliseconds(200);
constexpr int TagAttempts = 100;
constexpr const char* RunFile = "run";
constexpr const char* HostsFile = "hosts";

void logLine(const std::string& text) { std::cerr << "control: " + text + "\n" << std::flush; }

const std::string& checkedNetns(const std::string& name) {
  if (::geteuid() != 0) throw std::runtime_error("worker hosts need root: they make network namespaces");
  if (!netnsExists(name)) throw std::runtime_error("network namespace \"" + name + "\" does not exist");
  return name;
}

// The peer group of the last mount on the namespace folder (/var/run/netns) that process `pid` sees,
// from the tag of /proc/<pid>/mountinfo that starts with `kind` ("master:" for the group the mount
// follows, "shared:" for the group it belongs to); 0 when it has none.
long netnsFolderPeerGroup(const std::string& pid, const std::string& kind) {
  std::error_code ec;
  const std::string folder = std::filesystem::canonical("/var/run/netns", ec).string();
  if (ec) return 0;
  std::ifstream mountinfo("/proc/" + pid + "/mountinfo");
  long group = 0;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    if (mountPoint != folder) continue;
    // The last mount on the folder is the one in sight.
    group = 0;
    for (std::string tag; fields >> tag && tag != "-";) {
      if (tag.rfind(kind, 0) == 0) group = std::strtol(tag.c_str() + kind.size(), nullptr, 10);
    }
  }
  return group;
}

// A descriptor of the mount namespace of process `pid` when its namespace folder belongs to peer group
// `group`; -1 otherwise. The namespace is held by the descriptor before the folder is looked at, and the
// process must still be in it afterwards, so that a pid taken over meanwhile does not count.
int mountNamespaceSharing(const std::string& pid, long group) {
  const std::string path = "/proc/" + pid + "/ns/mnt";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held {};
  struct stat now {};
  if (netnsFolderPeerGroup(pid, "shared:") == group && ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// `ip netns add` publishes a namespace as a bind mount under /var/run/netns. A control plane started
// through `ip netns exec` (as it is to share the devices' loopback) sits in a mount namespace of its
// own whose namespace folder follows its starter's but keeps its own mounts to itself: no test could
// enter its hosts' namespaces and no later run could remove them. So such a process joins the mount
// namespace its folder follows before it makes any, keeping its working directory: its starter's while
// that process is there, else that of any process whose folder is in the peer group followed (the
// starter may be a subshell that has ended, and whoever inherited the control plane then, pid 1 or a
// subreaper, may sit elsewhere). One whose namespace folder was cut off on purpose stays where it is.
// Only a process with one thread may move, so this happens before the supervisor thread starts.
// Returns a note for the log, "" when there was nothing to do.
std::string joinStartersMountNamespace() {
  const long followed = netnsFolderPeerGroup("self", "master:");
  if (followed == 0) return "";
  int fd = mountNamespaceSharing(std::to_string(::getppid()), followed);
  if (DIR* processes = fd < 0 ? ::opendir("/proc") : nullptr) {
    while (const dirent* entry = ::readdir(processes)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if ((fd = mountNamespaceSharing(pid, followed)) >= 0) break;
    }
    ::closedir(processes);
  }
  if (fd < 0) return ", hosts' namespaces private to this mount namespace (no process sits in the one its folder follows)";
  const std::filesystem::path cwd = std::filesystem::current_path();
  if (::setns(fd, CLONE_NEWNS) != 0) {
    const std::string why = std::system_category().message(errno);
    ::close(fd);
    return ", hosts' namespaces private to this mount namespace (joining the starter's: " + why + ")";
  }
  ::close(fd);
  std::filesystem::current_path(cwd);
  return ", in the starter's mount namespace";
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Names of the entries of dir that start with prefix.
std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(handle);
  }
  return names;
}

// A tag that no namespace and no UAPI socket on this machine uses yet.
std::string drawTag(const HostTools& tools) {
  const std::string namespaces = '\n' + runProgram({tools.ip, "netns", "list"}).output;
  for (int attempt = 0; attempt < TagAttempts; ++attempt) {
    const std::string tag = randomId("").substr(0, HostTagLength);
    const std::string prefix = std::string(HostNamePrefix) + tag;
    if (namespaces.find("\n" + prefix) == std::string::npos &&
        entriesStartingWith("/var/run/wireguard", prefix).empty()) {
      return tag;
    }
  }
  throw std::runtime_error("no unused worker host tag found");
}

}  // namespace

WorkerHostSupervisor::WorkerHostSupervisor(const std::string& dataDir, const std::string& deviceNetns)
    : deviceNetns_(checkedNetns(deviceNetns)),
      tools_(HostTools::find()),
      stateDir_(dataDir + "/worker-hosts"),
      store_(dataDir) {
  const std::string mountNote = joinStartersMountNamespace();
  base::makeDirs(stateDir_, 0700);
  const std::string runFile = stateDir_ + "/" + RunFile;
  if (fileExists(runFile)) {
    std::string previous = base::readFile(runFile);
    while (!previous.empty() && previous.back() == '\n') previous.pop_back();
    removeHostLeftovers(tools_, deviceNetns_, previous);
  }
  // Configuration files of that run hold keys that no host uses any more.
  for (const std::string& name : entriesStartingWith(stateDir_, std::string(HostNamePrefix))) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".conf") ::unlink((stateDir_ + "/" + name).c_str());
  }
  tag_ = drawTag(tools_);
  base::writeFileAtomic(stateDir_, RunFile, tag_ + "\n", 0600);
  writeHostsFile();
  logLine("worker hosts: tag " + tag_ + ", device namespace " + deviceNetns_ + mountNote);
  thread_ = std::thread([this] { run(); });
}

WorkerHostSupervisor::~WorkerHostSupervisor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& [workerId, hosted] : hosts_) {
    hosted.host.reset();
    logLine("worker host of " + workerId + " torn down");
  }
  hosts_.clear();
  ::unlink((stateDir_ + "/" + HostsFile).c_str());
  ::unlink((stateDir_ + "/" + RunFile).c_str());
}

void WorkerHostSupervisor::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void WorkerHostSupervisor::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    try {
      pass();
    } catch (const std::exception& err) {
      logLine(std::string("worker hosts: ") + err.what());
    }
    lock.lock();
    cv_.wait_for(lock, PollInterval, [this] { return stopping_ || woken_; });
  }
}

std::vector<WorkerHostSupervisor::LiveWorker> WorkerHostSupervisor::liveWorkers() {
  auto rows = store_.db().prepare(
      "SELECT w.id, w.workspace_id, w.overlay_ip, w.wg_private_key, w.endpoint_host, "
      "w.state = ?2 AND w.ready_at_ms IS NOT NULL AND w.ready_at_ms <= ?3, s.config_version "
      "FROM workers w JOIN workspaces s ON s.id = w.workspace_id WHERE w.state != ?1 ORDER BY w.rowid");
  rows.bind(1, std::int64_t{v1::WORKER_STATE_DESTROYED})
      .bind(2, std::int64_t{v1::WORKER_STATE_PROVISIONING})
      .bind(3, nowMs());
  std::vector<LiveWorker> live;
  while (rows.step()) {
    live.push_back(
        {rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4), rows.integer(5) != 0, rows.integer(6)});
  }
  return live;
}

// A worker made where the slots are unknown (the admin subcommand) gets one here.
void WorkerHostSupervisor::giveSlot(const LiveWorker& worker) {
  SqliteDb& db = store_.db();
  SqliteTransaction transaction(db);
  db.prepare("UPDATE workers SET endpoint_host = ?1, endpoint_port = ?2 WHERE id = ?3")
      .bind(1, slotWorkerAddress(freeHostSlot(db)))
      .bind(2, WorkerWireGuardPort)
      .bind(3, worker.id)
      .run();
  bumpConfigVersion(db, worker.workspaceId);
  transaction.commit();
}

std::vector<HostPeer> WorkerHostSupervisor::devicePeers(const std::string& workspaceId) {
  auto rows = store_.db().prepare(
      "SELECT wg_public_key, overlay_ip FROM devices WHERE workspace_id = ?1 AND state = ?2 ORDER BY rowid");
  rows.bind(1, workspaceId).bind(2, std::int64_t{v1::DEVICE_STATE_ACTIVE});
  std::vector<HostPeer> peers;
  while (rows.step()) peers.push_back({rows.text(0), rows.text(1)});
  return peers;
}

void WorkerHostSupervisor::bringUp(const LiveWorker& worker) {
  const int slot = *slotOfWorkerAddress(worker.endpointHost);
  try {
    auto host = std::make_unique<WorkerHost>(tools_, deviceNetns_, stateDir_, HostNames{tag_, slot},
                                             HostSpec{worker.id, worker.overlayIp, worker.privateKey},
                                             devicePeers(worker.workspaceId));
    const HostNames& names = host->names();
    logLine("worker host of " + worker.id + " up: namespace " + names.netns() + ", WireGuard " + names.wgInterface() +
            " at " + worker.endpointHost + ":" + std::to_string(WorkerWireGuardPort));
    hosts_[worker.id] = Hosted{std::move(host), worker.configVersion};
  } catch (const std::exception& err) {
    logLine("worker host of " + worker.id + " failed: " + err.what());
    failed_.insert(worker.id);
    setWorkerState(store_.db(), worker.id, v1::WORKER_STATE_DEGRADED);
  }
}

void WorkerHostSupervisor::pass() {
  std::vector<LiveWorker> live = liveWorkers();
  const bool slotless = std::any_of(live.begin(), live.end(),
                                    [](const LiveWorker& worker) { return !slotOfWorkerAddress(worker.endpointHost); });
  if (slotless) {
    for (const LiveWorker& worker : live) {
      if (!slotOfWorkerAddress(worker.endpointHost)) giveSlot(worker);
    }
    live = liveWorkers();
  }

  bool changed = false;
  // Hosts of workers that are gone come down first, so that their slots are free for new ones.
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    const auto keep = std::any_of(live.begin(), live.end(), [&](const LiveWorker& worker) {
      return worker.id == it->first && slotOfWorkerAddress(worker.endpointHost) == it->second.host->names().slot;
    });
    if (keep) {
      ++it;
      continue;
    }
    logLine("worker host of " + it->first + " torn down");
    it = hosts_.erase(it);
    changed = true;
  }

  for (const LiveWorker& worker : live) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (failed_.contains(worker.id)) continue;
    auto found = hosts_.find(worker.id);
    if (found == hosts_.end()) {
      bringUp(worker);
      changed = true;
      found = hosts_.find(worker.id);
      if (found == hosts_.end()) continue;
    } else if (found->second.configVersion != worker.configVersion) {
      // Tried once per change of the configuration: a failure is logged, not repeated every poll.
      found->second.configVersion = worker.configVersion;
      try {
        found->second.host->setPeers(devicePeers(worker.workspaceId));
      } catch (const std::exception& err) {
        logLine("worker host of " + worker.id + ": peers not updated: " + err.what());
      }
    }
    if (worker.dueReady) promoteReadyWorkers(store_.db(), worker.id);
  }
  if (changed) writeHostsFile();
}

void WorkerHostSupervisor::writeHostsFile() const {
  std::string text;
  for (const auto& [workerId, hosted] : hosts_) {
    const HostNames& names = hosted.host->names();
    text += workerId + " " + names.netns() + " " + names.wgInterface() + " " + names.deviceVeth() + " " +
            slotWorkerAddress(names.slot) + "\n";
  }
  base::writeFileAtomic(stateDir_, HostsFile, text, 0600);
}

}  // namespace lab
