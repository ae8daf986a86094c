// The control plane's worker hosts (`control serve --worker-hosts DEVICE_NETNS`): a supervisor thread
// keeps one WorkerHost per live worker of any workspace, in step with the store that the server and
// the admin subcommands share. It looks at the store every 200 ms, and at once when woken: it gives
// workers that lack one a host slot, brings hosts up for new workers, moves a provisioning worker to
// ready once its host is up and its ready time has come, follows device changes into the WireGuard
// peers, and tears down the hosts of destroyed workers.
//
// Its files live in DATA/worker-hosts (owner-only): `run` holds the current run's tag, so that a
// later run can clean up after one that was killed; `hosts` lists the hosts that are up, one line
// each: "WORKER_ID NAMESPACE WG_INTERFACE DEVICE_VETH WORKER_ADDRESS"; and per host its WireGuard
// configuration (<interface>.conf) and its programs' log (<namespace>.log).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/control_store.hpp"
#include "control/worker_host.hpp"

namespace lab {

class WorkerHostSupervisor {
 public:
  // Checks the programs and the device namespace, removes what a killed earlier run with this data
  // folder left behind, draws this run's tag and starts the supervisor thread. Throws
  // std::runtime_error when worker hosts cannot run here.
  WorkerHostSupervisor(const std::string& dataDir, const std::string& deviceNetns);
  // Stops the thread and tears every host down.
  ~WorkerHostSupervisor();
  WorkerHostSupervisor(const WorkerHostSupervisor&) = delete;
  WorkerHostSupervisor& operator=(const WorkerHostSupervisor&) = delete;

  // Asks for a look at the store now rather than at the next poll. Safe from any thread.
  void wake();

 private:
  struct LiveWorker {
    std::string id;
    std::string workspaceId;
    std::string overlayIp;
    std::string privateKey;
    std::string endpointHost;
    bool dueReady = false;
    std::int64_t configVersion = 0;
  };
  struct Hosted {
    std::unique_ptr<WorkerHost> host;
    std::int64_t configVersion = 0;
  };

  void run();
  void pass();
  std::vector<LiveWorker> liveWorkers();
  void giveSlot(const LiveWorker& worker);
  std::vector<HostPeer> devicePeers(const std::string& workspaceId);
  void bringUp(const LiveWorker& worker);
  void writeHostsFile() const;

  std::string deviceNetns_;
  HostTools tools_;
  std::string stateDir_;
  std::string tag_;
  ControlStore store_;
  std::map<std::string, Hosted> hosts_;  // by worker ID; only the supervisor thread touches it
  std::set<std::string> failed_;         // workers whose host could not be built: not tried again

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace lab
