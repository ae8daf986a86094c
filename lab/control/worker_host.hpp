// One worker host of the lab: a network namespace of its own, joined to the device namespace by a
// veth pair (addressed as lab/control/worker_slots.hpp says), running wireguard-go for the worker's WireGuard
// interface, a SOCKS egress (microsocks) and the lab's small HTTP server on the worker's overlay
// address. Built by the constructor, torn down by the destructor, with nothing left behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/spawn.hpp"

namespace lab {

// Full paths of the programs a host runs, found on PATH once, and of this program itself.
struct HostTools {
  std::string ip;
  std::string wg;
  std::string wireguardGo;
  std::string microsocks;
  std::string self;

  // Throws std::runtime_error naming the first program that is missing.
  static HostTools find();
};

// Every name of a host starts with "twl" and the control-plane run's tag (four lower-case letters
// and digits, drawn afresh by every run so that two labs at once never meet), then:
//   namespace          twl<tag>-<slot>
//   WireGuard          twl<tag>w<slot>   unique machine-wide: its UAPI socket is
//                                        /var/run/wireguard/<name>.sock, shared by all namespaces
//   veth, device end   twl<tag>d<slot>   in the device namespace
//   veth, worker end   twl<tag>v<slot>   in the host's namespace
// With slots up to 254 every interface name stays within 15 bytes.
inline constexpr std::string_view HostNamePrefix = "twl";
inline constexpr std::size_t HostTagLength = 4;

struct HostNames {
  std::string tag;
  int slot = 0;

  std::string prefix() const { return std::string(HostNamePrefix) + tag; }
  std::string netns() const { return prefix() + "-" + std::to_string(slot); }
  std::string wgInterface() const { return prefix() + "w" + std::to_string(slot); }
  std::string deviceVeth() const { return prefix() + "d" + std::to_string(slot); }
  std::string workerVeth() const { return prefix() + "v" + std::to_string(slot); }
};

// True for a tag of the scheme above.
bool validHostTag(std::string_view tag);
// True for a name that `ip netns` accepts and that is safe on a command line and in a path.
bool validNetnsName(std::string_view name);
// True when the namespace exists (as `ip netns add` makes it).
bool netnsExists(const std::string& name);
// The UAPI socket of a userspace WireGuard interface.
std::string uapiSocketPath(const std::string& interface);

// A device as the worker's WireGuard peer.
struct HostPeer {
  std::string publicKey;  // 32 bytes
  std::string overlayIp;  // its /32 is the peer's allowed IPs
  bool operator==(const HostPeer&) const = default;
};

struct HostSpec {
  std::string workerId;    // "wk-" and lower-case letters and digits
  std::string overlayIp;   // inside the workspace's /24
  std::string privateKey;  // 32 bytes, clamped
};

class WorkerHost {
 public:
  // Builds the host and waits until wireguard-go, the SOCKS egress and the HTTP server are up.
  // stateDir (owner-only) receives the host's WireGuard configuration file and its programs' log.
  // Throws std::runtime_error, after undoing what it made, when a value is malformed or a step fails.
  WorkerHost(const HostTools& tools, const std::string& deviceNetns, const std::string& stateDir, HostNames names,
             HostSpec spec, const std::vector<HostPeer>& peers);
  ~WorkerHost();
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  // Makes the WireGuard peers exactly these (wg syncconf: sessions of peers that stay are kept).
  // Throws std::runtime_error when wg fails.
  void setPeers(const std::vector<HostPeer>& peers);

  const HostNames& names() const { return names_; }
  const std::string& workerId() const { return spec_.workerId; }

 private:
  void build(const std::vector<HostPeer>& peers);
  void writeConfig(const std::vector<HostPeer>& peers) const;
  void waitForListeners();
  ChildProcess start(const std::vector<std::string>& command) const;
  void teardown() noexcept;

  const HostTools& tools_;
  std::string deviceNetns_;
  std::string stateDir_;
  HostNames names_;
  HostSpec spec_;
  std::vector<HostPeer> peers_;
  std::vector<ChildProcess> programs_;  // wireguard-go first
};

// Removes everything a run with this tag left behind: the programs in its namespaces, the
// namespaces, its veth ends in the device namespace and its UAPI sockets. Best effort.
void removeHostLeftovers(const HostTools& tools, const std::string& deviceNetns, const std::string& tag);

}  // namespace lab
