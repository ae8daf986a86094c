// A device's whole world in one network namespace that the test creates and deletes: the lab's control
// plane with its worker hosts (each in a namespace of its own, joined to this one by a veth pair), and
// the tool run inside it as a user would, with its state in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/secret_audit.hpp"

namespace e2e {

// The first worker host of a world: its namespace and the address of its end of the veth link (where
// its WireGuard endpoint is), which the device namespace reaches directly.
struct WorkerHost {
  std::string ns;
  std::string address;
};

struct DeviceWorldOptions {
  bool deadEndpointFirst = false;
  // The daemon's tick and silence limit in milliseconds (test builds honour them).
  int pollMs = 1000;
  int staleMs = 150000;
  // The program run as tarnwick; empty: the built one.
  std::string program;
  // TARNWICK_DOH_SERVER for the tool and so its daemon; empty: not set.
  std::string dohServer;
};

class DeviceWorld {
 public:
  explicit DeviceWorld(const DeviceWorldOptions& options = {});
  ~DeviceWorld();
  DeviceWorld(const DeviceWorld&) = delete;
  DeviceWorld& operator=(const DeviceWorld&) = delete;

  const std::string& ns() const { return ns_; }
  const std::string& url() const { return url_; }
  std::string stateDir() const { return dir_.path() + "/state"; }
  std::string dataDir() const { return dir_.path() + "/control"; }
  // Where the world's daemons are recorded, instead of the machine's /run/tarnwick.
  std::string runtimeDir() const { return dir_.path() + "/run"; }
  // The interface name the tests use (unique: UAPI sockets are shared by every namespace).
  const std::string& device() const { return device_; }
  std::string log() const;
  // The program that tarnwick() runs.
  std::string program() const;

  // `tarnwick args...` inside the namespace, as root with the world's environment.
  testsupport::ProcessResult tarnwick(const std::vector<std::string>& args,
                                      std::chrono::seconds timeout = std::chrono::seconds(90)) const;
  // Any program inside the namespace.
  testsupport::ProcessResult inside(const std::vector<std::string>& args,
                                    std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Signs `email` in with an invite and the code from the lab's mailbox.
  void login(const std::string& email) const;
  // The lab admin tool with this world's data folder.
  std::string admin(const std::vector<std::string>& args) const;
  // A fault switch on the running control plane (the admin interface's JSON).
  void fault(const std::string& json) const;
  // True once `ping` from the namespace gets a reply from `address` within `within`.
  bool pingUntil(const std::string& address, std::chrono::milliseconds within) const;
  // The first worker host, once a connect has made it; empty fields before.
  WorkerHost workerHost() const;
  // The daemon's pid from its pid file, or -1.
  int daemonPid() const;
  // Waits until `text` appears in the connect log; false after `within`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds within) const;
  // The secrets of this world found in what the tool printed (every run of tarnwick() and login())
  // or any log below the world's folder (the connect log, the control plane's and worker hosts'
  // logs): the session tokens it ever held, any token the lab hands out (the node token included, which
  // only the daemon sees), and the device's private keys in base64 and hex. Empty when none leaked.
  std::vector<std::string> leaks() const;

 private:
  testsupport::TempDir dir_;
  std::string ns_;
  std::string device_;
  std::string url_;
  DeviceWorldOptions options_;
  std::unique_ptr<testsupport::Background> control_;
  // What the tool printed, and the session tokens seen along the way.
  mutable testsupport::SecretAudit audit_;
};

// The fixture of the tests that build a DeviceWorld: skips when the machine cannot run them.
class DeviceWorldTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// The first worker line of `tarnwick status`: its ID and overlay address; empty when there is none.
std::pair<std::string, std::string> firstWorker(const std::string& status);

}  // namespace e2e
