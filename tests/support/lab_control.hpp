// The lab's control plane, started as a real process on an ephemeral loopback port with its data in
// a temporary directory, and its admin tools (invite codes, the mailbox, worker states, added
// workers, faults), plus where its worker hosts are when it runs them.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace testsupport {

struct LabControlOptions {
  bool plain = false;  // plain HTTP instead of HTTPS
  // More `control serve` flags, e.g. {"--node-ttl", "1"}. Test suites make many logins from one client,
  // often for one address, so the server's login budgets are raised far beyond them; a test of the
  // budgets sets its own here.
  std::vector<std::string> extraArgs;
  std::string workerHostsNetns;        // non-empty: --worker-hosts with this device namespace (needs root)
  bool deadEndpointFirst = false;      // --dead-endpoint-first
};

// Where a worker's host runs, as the control plane lists it in DIR/worker-hosts/hosts.
struct WorkerHostNames {
  std::string netns;          // the host's network namespace
  std::string wgInterface;    // its wireguard-go interface (UAPI socket /var/run/wireguard/<name>.sock)
  std::string deviceVeth;     // the veth end in the device namespace, holding 10.210.N.1/24
  std::string workerAddress;  // 10.210.N.2, the worker's WireGuard endpoint address
};

class LabControl {
 public:
  // Starts `tarnwick-lab control serve` and waits for its ready line. Over HTTPS it also points this
  // process's SSL_CERT_FILE at the lab's CA certificate, so that HTTP clients made here (and the
  // children they start) trust it. Throws when the server does not come up.
  explicit LabControl(const LabControlOptions& options = {});
  ~LabControl();

  // "https://127.0.0.1:PORT" (or http://), from the ready line.
  const std::string& url() const { return url_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string caFile() const { return dataDir_ + "/ca.pem"; }
  // The server's standard error: one line per call.
  std::string logFile() const { return dir_.path() + "/control.log"; }

  // A new invite code.
  std::string invite() const;
  // The latest login code sent to email; throws when there is none.
  std::string loginCode(const std::string& email) const;
  // Sets a worker's state by its lower-case word ("ready", "destroyed", ...).
  void workerState(const std::string& workerId, const std::string& state) const;
  // Adds a worker to the workspace named by its ID or its account's e-mail; returns the worker's ID.
  std::string addWorker(const std::string& workspaceIdOrEmail) const;
  // The worker hosts that are up now, by worker ID.
  std::map<std::string, WorkerHostNames> workerHosts() const;
  // The host of this worker once it is up; throws when it is not up within `timeout`.
  WorkerHostNames workerHost(const std::string& workerId,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The token that the server's admin routes want, from DIR/admin-token.
  std::string adminToken() const;
  // Admin calls on the running server.
  void fault(const std::string& json) const;
  void reset() const;
  // Stops the server with the signal (SIGKILL leaves its worker hosts behind, as a crash would) and
  // returns its exit status.
  int stop(int signalNumber = SIGTERM);

 private:
  std::string admin(const std::vector<std::string>& args) const;
  void post(const std::string& path, const std::string& body) const;

  TempDir dir_;
  std::string dataDir_;
  std::string url_;
  std::unique_ptr<Background> process_;
};

}  // namespace testsupport
