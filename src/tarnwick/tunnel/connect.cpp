// `connect` (the registration steps shared by both modes, then either the foreground daemon or the
// background start), `disconnect` and `autostart`.
#include <unistd.h>

#include <climits>

#include "platform/base/descriptor_limit.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/node_client.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/remote_err.hpp"
#include "tarnwick/account/listing.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/ssh_key.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/account/workers.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/tunnel/commands.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/tunnel/device_loop.hpp"
#include "tarnwick/tunnel/remove_interface.hpp"

namespace tunnel {
namespace {

// What the registration steps leave for the tunnel steps.
struct Registered {
  std::string dir;
  // Its ControlURL is the one registerSteps settled on, possibly the backup, so that nodeClient
  // reaches the same control plane.
  account::Session session;
  account::Identity identity;
  std::string keyFile;
};

std::string hostName() {
  // The buffer is zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even when it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string privateKeyBytes(const account::Identity& id) {
  // The size is passed because a raw key may contain zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(id.WGPrivate.data()), id.WGPrivate.size());
}

// "  <node ref padded to 22> ssh -i <key> tarnwick@<address>", or nothing for a peer without prefixes.
std::string sshHint(const WGPeer& peer, const std::string& keyFile) {
  if (peer.AllowedIPs.empty()) return "";
  std::string ref = peer.NodeRef;
  // A ref of 6 characters gets 16 spaces; one of 22 or more is left whole and simply pushes its
  // command to the right.
  if (ref.size() < 22) ref.append(22 - ref.size(), ' ');
  return "  " + ref + " ssh -i " + keyFile + " tarnwick@" + peer.AllowedIPs.front().address.toString() + "\n";
}

// Removes what a killed daemon's routing left behind. Its rules can send every packet into a table with
// no way out, which would cut this machine off.
void removeRoutingLeftovers(const std::function<bool()>& removeLeftovers) {
  if (!removeLeftovers) return;
  bool removed = false;
  try {
    removed = removeLeftovers();
  } catch (const std::exception&) {
    const std::string what = "the routing that a stopped tunnel daemon left behind";
    // Without root the failure is put down to missing rights and the hint says how to retry; for
    // root it is a platform error with the cause attached.
    if (::geteuid() != 0) {
      throw domain::New(domain::CodePermission, "removing " + what + " needs root")
          .WithHint("re-run as `sudo tarnwick disconnect`");
    }
    throw domain::New(domain::CodePlatform, "remove " + what + ": " + base::errorText(std::current_exception()));
  }
  if (removed) account::print("removed the traffic capture's routing that a stopped tunnel daemon left behind\n");
}

Registered registerSteps(const ConnectOptions& options, RoutingStep* routing) {
  Registered out;
  out.dir = account::stateDir();
  // Rights and the interface name are checked first, so a refused command has created no state
  // directory and registered no device.
  requireRoot("creating the tunnel interface", "connect");
  checkInterfaceName(options.device);
  // Before the first request, which such leftovers would keep from leaving.
  if (routing != nullptr) removeRoutingLeftovers([routing] { return routing->removeLeftovers(); });
  account::ensureStateDir(out.dir);
  out.session = account::loadSession(out.dir);
  if (const std::string chosen = account::effectiveControlURL(out.session.ControlURL); chosen != out.session.ControlURL) {
    out.session.ControlURL = chosen;
    account::print("primary control plane unreachable \u2014 using the backup route\n");
    try {
      // Saved so that later runs start from this address. The session in memory has it already, so
      // a failed save costs only the memory of it.
      out.session.save(out.dir);
    } catch (const std::exception&) {
      // This run goes on with the backup; the next one looks for the primary again.
      account::print("warning: the backup route is not remembered: " + base::errorText(std::current_exception()) + "\n");
    }
  }

  account::WorkerClient workers(account::newControlHTTPClient(), out.session.ControlURL);
  account::pb::EnsureWorkerRequest ensure;
  ensure.set_workspace_id(options.workspace);
  account::pb::EnsureWorkerResponse ensured;
  try {
    ensured = workers.EnsureWorker(ensure, account::bearer(out.session.AccessToken));
  } catch (const std::exception&) {
    throw account::remoteErr(std::current_exception());
  }
  const auto& worker = ensured.worker();
  if (ensured.created()) {
    account::print("setting up your worker (first connect) \u2014 " + worker.id() + "\n");
    // Only a worker created by this very call is waited for. One that existed but is not ready
    // gets a notice, and the tunnel comes up without it.
    account::waitForWorker(workers, out.session, worker.id());
  } else if (worker.state() != account::pb::WORKER_STATE_READY) {
    account::print("your worker " + worker.id() + " is " + account::workerStateWord(worker.state()) +
                   " \u2014 connecting anyway; it joins the tunnel when ready\n");
  }

  out.identity = account::LoadOrCreate(out.dir);
  // Registration happens once per identity. On later runs this block is skipped, so a different
  // `options.name` has no effect on a device that is already registered.
  if (!out.identity.Registered()) {
    const std::string name = options.name.empty() ? hostName() : options.name;
    account::print("registering this device \u2026\n");
    account::DeviceClient devices(account::newControlHTTPClient(), out.session.ControlURL);
    account::pb::RegisterDeviceRequest request;
    request.set_workspace_id(options.workspace);
    request.set_name(name);
    request.set_platform("linux");
    const auto apiPublic = out.identity.APIPublic();
    const auto wgPublic = out.identity.WGPublic();
    // Only the public halves of the two key pairs are put in the request.
    request.set_api_public_key(std::string(apiPublic.begin(), apiPublic.end()));
    request.set_wg_public_key(std::string(wgPublic.begin(), wgPublic.end()));
    account::pb::RegisterDeviceResponse registered;
    try {
      registered = devices.RegisterDevice(request, account::bearer(out.session.AccessToken));
    } catch (const std::exception&) {
      throw account::remoteErr(std::current_exception());
    }
    // The assigned id and address complete the identity. They are saved before success is printed,
    // so that the next run finds the device registered; the id is also what CompileWireGuard is
    // given as this node.
    out.identity.WorkerID = registered.device().id();
    out.identity.OverlayIP = registered.device().overlay_ip();
    out.identity.Save(out.dir);
    account::print("registered device " + registered.device().id() + " (" + name + ")\n");
  }
  // Done on every run, not only after registering, since the ssh hints printed later name this
  // file.
  out.keyFile = account::exportSSHKey(out.identity, out.dir);
  return out;
}

std::unique_ptr<account::Client> nodeClient(const Registered& r) {
  return account::NewClient(account::newControlHTTPClient(), r.session.ControlURL, r.identity);
}

void printConnectedSummary(const Registered& r) {
  WGConfig cfg;
  std::uint64_t version = 0;
  try {
    // Version 0 says that no configuration is known yet, so this asks for the current one.
    const auto response = nodeClient(r)->FetchConfig(0);
    if (!response.has_config()) return;
    cfg = CompileWireGuard(&response.config(), r.identity.WorkerID, privateKeyBytes(r.identity));
    version = response.config().version();
  } catch (const std::exception&) {
    // The daemon is already up when this runs, so a failed fetch or compile only loses the summary
    // and must not make connect fail.
    return;
  }
  std::string out = "connected as " + r.session.Email + ": " + cfg.Interface.Address.toString() + " (config v" +
                    std::to_string(version) + ", " + std::to_string(cfg.Peers.size()) + " peers)\n";
  for (const WGPeer& peer : cfg.Peers) out += sshHint(peer, r.keyFile);
  account::print(out);
}

// The daemon this invocation starts or is: the connect flags and the user it works for.
DaemonLaunch launchOf(const ConnectOptions& options, const std::string& dir) {
  DaemonLaunch launch{options.device, options.name, options.workspace, dir, std::nullopt, std::nullopt};
  // Both ids are set together or not at all; childEnvironment writes the sudo variables only when
  // it has both.
  if (const auto owner = account::invokerOwner()) {
    launch.invokerUid = owner->uid;
    launch.invokerGid = owner->gid;
  }
  return launch;
}

void runForeground(const Registered& r, const ConnectOptions& options, RoutingStep* routing) {
  // One daemon per interface, held from before the interface is touched until the process ends.
  const RuntimeDir runtime(options.device);
  const base::UniqueFd running = runtime.holdDaemonLock();
  // Declared after the lock and therefore destroyed before it: the daemon's record is withdrawn
  // while the lock is still held, so it cannot erase the record of a successor.
  DaemonPresence presence(runtime, launchOf(options, r.dir));
  // Before any thread exists, so that only the loop takes SIGINT and SIGTERM.
  blockStopSignals();
  // The proxy engine sizes its connection limits to the descriptors it may open: as many as allowed.
  base::raiseDescriptorLimit();
  account::print("fetching your workspace network config \u2026\n");
  std::shared_ptr<account::Client> client = nodeClient(r);
  account::pb::GetNetworkConfigResponse response;
  try {
    response = client->FetchConfig(0);
  } catch (const std::exception&) {
    throw account::remoteErr(std::current_exception());
  }
  // Unlike in the summary, a missing configuration is fatal here, as there is nothing to apply.
  if (!response.has_config()) throw domain::New(domain::CodePlatform, "control plane returned no network config");
  const WGConfig cfg = CompileWireGuard(&response.config(), r.identity.WorkerID, privateKeyBytes(r.identity));
  WireGuardApplier applier(options.device);
  // The first configuration is applied before the loop starts, so an error in it ends the command
  // with its message instead of becoming a retry in the background.
  applier.Apply(cfg);
  std::string out = "connected: " + options.device + " is " + cfg.Interface.Address.toString() + " (config v" +
                    std::to_string(response.config().version()) + ", " + std::to_string(cfg.Peers.size()) + " peers)\n";
  for (const WGPeer& peer : cfg.Peers) out += sshHint(peer, r.keyFile);
  account::print(out);
  // Tells the loop what is on the interface already, both as received and as compiled, so that it
  // has a state to compare with.
  const AppliedConfig applied{response.config(), cfg};
  // The lambda holds its own share of the client, which keeps it alive for as long as the loop can
  // fetch.
  runDeviceLoop([client](std::uint64_t known) { return client->FetchConfig(known); }, r.identity, applier, routing,
                presence, options.device, &applied);
}

}  // namespace

void requireRoot(const std::string& what, const std::string& commandLine) {
  // The effective user counts, since that is what the kernel checks privileges against. With
  // "connect" as `commandLine` the hint reads `sudo tarnwick connect`.
  if (::geteuid() == 0) return;
  throw domain::New(domain::CodePermission, what + " needs admin rights")
      .WithHint("re-run as `sudo tarnwick " + commandLine +
                "` \u2014 the password sudo asks for is this computer's own login password, not your Tarnwick "
                "account; your login carries over");
}

void runConnect(const ConnectOptions& options, RoutingStep* routing) {
  // Registration comes before the old daemon is stopped, so a failed login or an unreachable
  // control plane leaves a running tunnel daemon running.
  const Registered r = registerSteps(options, routing);
  if (options.foreground) return runForeground(r, options, routing);
  // From the first look at a running daemon until the new one has recorded itself, no other command
  // starts or stops one for this interface.
  const RuntimeDir runtime(options.device);
  const base::UniqueFd lock = runtime.lockStart(DaemonLockPatience);
  // Returns only once the old process has exited, and throws if it does not within 15 seconds, so
  // two daemons never compete for the interface.
  if (stopDaemon(runtime)) account::print("replacing the running tunnel daemon\n");
  account::print("starting the tunnel in the background (fetching your workspace config, bringing up WireGuard) \u2026\n");
  // Returns once the child's record matches its pid and start time, and throws with the end of the
  // log otherwise. The summary below is therefore printed only for a daemon that came up.
  spawnDaemon(runtime, launchOf(options, r.dir));
  printConnectedSummary(r);
}

void runDisconnect(const std::string& device, const std::function<bool()>& removeLeftovers) {
  checkInterfaceName(device);
  const RuntimeDir runtime(device);
  // Declared outside the condition so that root holds the lock to the end of the function, across
  // the removal of the interface and the routing too.
  base::UniqueFd lock;
  if (::geteuid() == 0) lock = runtime.lockStart(DaemonLockPatience);
  // The daemon goes first, because a live one could work on the interface and routing while they
  // are being removed. False covers both no record and the record of a dead daemon; the cleanup
  // below runs in either case.
  const bool stopped = stopDaemon(runtime);
  removeWGInterface(device);
  removeRoutingLeftovers(removeLeftovers);
  account::print(stopped ? "disconnected: tunnel daemon stopped\n" : "nothing to disconnect: no tunnel daemon was running\n");
}

void runAutostart() {
  // Throws on every call and changes nothing, so callers get the incompatibility code and the hint
  // rather than a silent success.
  throw domain::New(domain::CodeIncompatible, "starting at boot is only implemented on macOS")
      .WithHint("on Linux, run `sudo tarnwick connect` from your own init system or session startup");
}

}  // namespace tunnel
