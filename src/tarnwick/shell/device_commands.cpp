// The device-side commands, in the order they are listed: account, tunnel, routing, worker, update.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tarnwick/account/devices.hpp"
#include "tarnwick/account/login.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/account/workers.hpp"
#include "tarnwick/routing/commands.hpp"
#include "tarnwick/routing/daemon_routing.hpp"
#include "tarnwick/shell/completion_values.hpp"
#include "tarnwick/shell/tree.hpp"
#include "tarnwick/tunnel/commands.hpp"
#include "tarnwick/tunnel/daemon_record.hpp"
#include "tarnwick/tunnel/log.hpp"
#include "tarnwick/update/update.hpp"

namespace shell {
namespace {

struct DeviceOptions {
  std::string device;
};

struct WorkspaceOptions {
  std::string workspace;
};

struct RuleAddOptions {
  std::vector<std::string> suffix, domain, cidr;
  std::string via;
};

std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void addAccountCommands(cli::Command& root) {
  auto& login = root.addCommand("login", "Log in to Tarnwick with an emailed one-time code");
  auto loginOptions = std::make_shared<account::LoginFlags>();
  login.flags().addString("control", &loginOptions->control, envOr("TARNWICK_CONTROL_URL"),
                          "pin a specific control plane URL (default: automatic)");
  login.flags().addString("email", &loginOptions->email, "", "account email (prompted when omitted)");
  login.flags().addString("invite", &loginOptions->invite, "", "invite code (needed only when creating a new account)");
  addStateFlag(login.flags());
  bindAction<account::LoginFlags>(login, loginOptions,
                                  [](const account::LoginFlags& o, const cli::Args&) { account::runLogin(o, std::cin); });

  auto& logout = root.addCommand("logout", "Log out of this device (the tunnel keeps running until `tarnwick disconnect`)");
  logout.run = [](cli::Command&, const cli::Args&) { account::runLogout(); };
  addStateFlag(logout.flags());
}

void addTunnelCommands(cli::Command& root) {
  auto& connect = root.addCommand("connect", "Join this machine to your workspace's private network (stays resident)");
  auto connectOptions = std::make_shared<tunnel::ConnectOptions>();
  connect.flags().addString("device", &connectOptions->device, tunnel::DefaultDevice, "WireGuard interface name");
  connect.flags().addString("name", &connectOptions->name, "", "device name to register (default: hostname)");
  connect.flags().addString("workspace", &connectOptions->workspace, "", "workspace to join (default: your default workspace)");
  addStateFlag(connect.flags());
  connect.flags().addBool("foreground", &connectOptions->foreground, false, "run the tunnel in this terminal instead of resident");
  bindAction<tunnel::ConnectOptions>(connect, connectOptions, [](const tunnel::ConnectOptions& o, const cli::Args&) {
    // The resident daemon runs the routing engine; the loop stops it at shutdown. Either mode first
    // removes what a killed daemon's routing left behind.
    routing::DaemonRouting routing(account::stateDir(), tunnel::logLine,
                                   tunnel::RuntimeDir(o.device).path() + "/fakeip.pool");
    tunnel::runConnect(o, &routing);
  });

  auto& disconnect = root.addCommand("disconnect", "Tear down this machine's workspace tunnel");
  auto disconnectOptions = std::make_shared<DeviceOptions>();
  disconnect.flags().addString("device", &disconnectOptions->device, tunnel::DefaultDevice, "WireGuard interface name");
  addStateFlag(disconnect.flags());
  bindAction<DeviceOptions>(disconnect, disconnectOptions,
                            [](const DeviceOptions& o, const cli::Args&) {
                              tunnel::runDisconnect(o.device, routing::removeCaptureLeftovers);
                            });

  auto& devices = root.addCommand("devices", "List this workspace's devices");
  auto devicesOptions = std::make_shared<WorkspaceOptions>();
  devices.flags().addString("workspace", &devicesOptions->workspace, "", "workspace to list (default: your default workspace)");
  addStateFlag(devices.flags());
  bindAction<WorkspaceOptions>(devices, devicesOptions,
                               [](const WorkspaceOptions& o, const cli::Args&) { account::runDevices(o.workspace); });

  auto& revoke = devices.addCommand("revoke <device-id>", "Revoke a device: its tunnel and SSH access stop with the next config");
  revoke.run = [](cli::Command&, const cli::Args& args) { account::runDevicesRevoke(args[0]); };
  revoke.args = cli::exactArgs(1);
  addStateFlag(revoke.flags());
}

// The rule, pack and test commands, shared by `routing` and the deprecated `route`.
void addRoutingChildren(cli::Command& parent) {
  auto& pack = parent.addCommand("pack <id> <on|off>", "Turn a scenario pack on or off");
  pack.args = cli::exactArgs(2);
  pack.completeArgs = packArguments();
  pack.run = [](cli::Command&, const cli::Args& a) { routing::runPack(a[0], a[1]); };

  auto& rule = parent.addCommand("rule", "Add or remove your own rules");
  auto& add = rule.addCommand("add", "Add a rule; yours win over packs and the tier default");
  add.example =
      "  tarnwick routing rule add --suffix openai.com --via worker\n"
      "  tarnwick routing rule add --suffix doubleclick.net --via block";
  auto addOptions = std::make_shared<RuleAddOptions>();
  add.flags().addStringList("suffix", &addOptions->suffix, {}, "domain suffix (matches it and its subdomains)");
  add.flags().addStringList("domain", &addOptions->domain, {}, "exact domain");
  add.flags().addStringList("cidr", &addOptions->cidr, {}, "IP or CIDR");
  add.flags().addString("via", &addOptions->via, "worker", "worker | direct | block");
  add.flags().completeValues("via", choices({"worker\tthrough your worker", "direct\tstraight from this device",
                                             "block\tnowhere: the connection is blocked"}));
  bindAction<RuleAddOptions>(add, addOptions, [](const RuleAddOptions& o, const cli::Args&) {
    routing::runRuleAdd(o.suffix, o.domain, o.cidr, o.via);
  });
  auto& rm = rule.addCommand("rm <index>", "Remove one of your rules by index (see `tarnwick routing`)");
  rm.args = cli::exactArgs(1);
  rm.run = [](cli::Command&, const cli::Args& a) { routing::runRuleRemove(a[0]); };

  auto& test = parent.addCommand("test <domain-or-ip>", "Explain where a destination would go, and why");
  test.args = cli::exactArgs(1);
  test.run = [](cli::Command&, const cli::Args& a) { routing::runRouteTest(a[0]); };
}

void addRoutingCommands(cli::Command& root) {
  auto& network = root.addCommand("network [off|proxy|tun]", "Show or set how traffic is captured (off / system proxy / TUN)");
  network.args = cli::maximumNArgs(1);
  network.completeArgs = firstArgument(choices({"off\tcapture nothing; workspace traffic only",
                                                "proxy\tsystem proxy: HTTP/HTTPS, no admin rights",
                                                "tun\tfull capture of every connection; needs admin rights"}));
  network.run = [](cli::Command&, const cli::Args& a) { a.empty() ? routing::runNetworkShow() : routing::runNetworkSet(a[0]); };
  network.longText =
      "off:    nothing is captured; the tunnel carries workspace traffic only.\n"
      "proxy:  system proxy. No admin rights needed, but it only covers HTTP/HTTPS \u2014\n"
      "        UDP and other traffic are untouched and DNS pollution is not addressed.\n"
      "tun:    full takeover, and the only tier that resists DNS pollution.\n"
      "        Needs admin rights: all of this machine's traffic goes through the\n"
      "        tarnwick-tun interface, whatever program sends it.\n"
      "\n"
      "Where captured traffic goes is `tarnwick routing`'s switch, not this one.";

  auto& routing = root.addCommand("routing [direct|smart|global]", "Show or set where traffic goes (direct / smart split / all via worker)");
  routing.args = cli::maximumNArgs(1);
  routing.completeArgs = firstArgument(choices({"direct\teverything direct; your rules still apply",
                                                "smart\tpacks and your rules decide, the rest goes direct",
                                                "global\teverything through your worker"}));
  routing.run = [](cli::Command&, const cli::Args& a) { a.empty() ? routing::runRouteShow() : routing::runRoutingTier(a[0]); };
  routing.longText =
      "direct:  everything direct \u2014 your own rules still apply, packs do not.\n"
      "smart:   scenario packs + your rules decide; unmatched traffic goes direct.\n"
      "global:  everything through your Worker.\n"
      "\n"
      "Rules you add win over scenario packs, which win over this tier default.\n"
      "The profile stays on this device. Whether traffic is captured at all is\n"
      "`tarnwick network`'s switch, not this one.";
  addRoutingChildren(routing);

  auto& route = root.addCommand("route", "Deprecated: split into `tarnwick network` and `tarnwick routing`");
  route.hidden = true;
  route.run = [](cli::Command&, const cli::Args&) { routing::runRouteShow(); };
  auto& mode = route.addCommand("mode <smart|global|workspace-only>", "Deprecated: use `tarnwick routing <tier>` / `tarnwick network off`");
  mode.args = cli::exactArgs(1);
  mode.run = [](cli::Command&, const cli::Args& a) { routing::runRouteMode(a[0]); };
  auto& takeover = route.addCommand("takeover <proxy|tun>", "Deprecated: use `tarnwick network <off|proxy|tun>`");
  takeover.args = cli::exactArgs(1);
  takeover.run = [](cli::Command&, const cli::Args& a) { routing::runRouteTakeover(a[0]); };
  addRoutingChildren(route);
}

void addWorkerAndUpdateCommands(cli::Command& root) {
  auto& worker = root.addCommand("worker", "Show your worker (its lifecycle is managed by the service)");
  worker.run = [](cli::Command&, const cli::Args&) { account::runWorkerShow(); };
  addStateFlag(worker.persistentFlags());
  auto& workerList = worker.addCommand("list", "");
  workerList.run = [](cli::Command&, const cli::Args&) { account::runWorkerShow(); };
  workerList.hidden = true;

  root.addCommand("autostart", "Manage starting the tunnel at boot (macOS only for now)").run =
      [](cli::Command&, const cli::Args&) { tunnel::runAutostart(); };

  auto& update = root.addCommand("update", "Replace this binary with the published version, and restart the tunnel on it");
  auto updateOptions = std::make_shared<update::UpdateOptions>();
  update.flags().addString("url", &updateOptions->url, envOr("TARNWICK_DL_URL"), "pin a specific download server (default: automatic)");
  update.flags().addString("pubkey", &updateOptions->pubkey, envOr("TARNWICK_RELEASE_PUBKEY"),
                           "release signing key (base64), overriding the built-in one");
  update.flags().addBool("allow-downgrade", &updateOptions->allowDowngrade, false, "install the published version even if it is older");
  update.flags().addBool("check", &updateOptions->check, false, "only report whether a newer version exists (needs no root)");
  addStateFlag(update.flags());
  bindAction<update::UpdateOptions>(update, updateOptions,
                                    [](const update::UpdateOptions& o, const cli::Args&) { update::runUpdate(o); });
}

}  // namespace

void deviceCommands(cli::Command& root) {
  addAccountCommands(root);
  addTunnelCommands(root);
  addRoutingCommands(root);
  addWorkerAndUpdateCommands(root);
}

}  // namespace shell
