// What the menu offers: the header and the entry lists, read from the machine as it is now (agent
// socket, state directory, session, tunnel daemon, routing profile, rule-set files).
#include <algorithm>
#include <optional>

#include "platform/base/files.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/agent/client.hpp"
#include "tarnwick/routing/display.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"
#include "tarnwick/shell/menu.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace shell {
namespace {

namespace pb = tarnwick::v1;

// The device's state directory, or empty when it cannot be resolved.
std::string stateDirOrEmpty() {
  try {
    return account::stateDir();
  } catch (const std::exception&) {
    return "";
  }
}

// The e-mail address of the saved session; empty without a readable session.
std::string sessionEmail(const std::string& dir) {
  if (dir.empty()) return "";
  try {
    return account::parseSession(base::readFile(dir + "/" + std::string(account::SessionFileName))).Email;
  } catch (const std::exception&) {
    return "";
  }
}

bool tunnelRunning(const std::string& dir) {
  try {
    return !dir.empty() && tunnel::daemonRunning(dir);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<pb::RoutingProfile> profileOf(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  try {
    return routing::loadProfile(dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string current(bool is) { return is ? " (current)" : ""; }

item command(std::string label, std::vector<std::string> args, bool needsRoot = false) {
  item e;
  e.label = std::move(label);
  e.args = std::move(args);
  e.needsRoot = needsRoot;
  return e;
}

item asking(std::string label, std::vector<std::string> args, std::string prompt) {
  item e = command(std::move(label), std::move(args));
  e.prompt = std::move(prompt);
  return e;
}

item submenu(std::string label, std::function<std::vector<item>()> sub) {
  item e;
  e.label = std::move(label);
  e.sub = std::move(sub);
  return e;
}

item backEntry() {
  item e;
  e.label = "Back";
  e.back = true;
  return e;
}

item quitEntry() {
  item e;
  e.label = "Quit";
  e.quit = true;
  return e;
}

std::vector<item> workerMenu() {
  return {
      command("Status \u2014 is this worker connected and converged?", {"status"}),
      command("Diagnose problems", {"doctor"}),
      submenu("Services",
              [] {
                return std::vector<item>{command("List services", {"service", "list"}), backEntry()};
              }),
      submenu("Cron jobs",
              [] {
                return std::vector<item>{command("List cron jobs", {"cron", "list"}), backEntry()};
              }),
      submenu("Secrets",
              [] {
                return std::vector<item>{command("List secrets", {"secrets", "list"}), backEntry()};
              }),
      command("Environment (for AI tools)", {"context"}),
      quitEntry(),
  };
}

// A pack's entry: a switch, or a note when it could not work here (off, and its rule-set data missing
// or unreadable, as `routing` shows it).
item packEntry(const pb::RoutingProfile& profile, const routing::ScenarioPack& pack) {
  const auto& enabled = profile.enabled_packs();
  const bool on = std::find(enabled.begin(), enabled.end(), pack.ID) != enabled.end();
  if (!on && !routing::packAvailable(pack)) {
    item note;
    note.label = pack.Title + " \u2014 unavailable (missing rule-set data)";
    return note;
  }
  return command(pack.Title + " \u2014 currently " + (on ? "on" : "off") + ", turn it " + (on ? "off" : "on"),
                 {"routing", "pack", pack.ID, on ? "off" : "on"});
}

}  // namespace

menuHeading menuHeader() {
  if (agent::isWorker()) return {"Tarnwick (worker)", ""};
  const std::string dir = stateDirOrEmpty();
  if (dir.empty()) return {"Tarnwick", ""};
  const std::string email = sessionEmail(dir);
  std::string status = email.empty() ? "not logged in \u2014 start with Log in" : email;
  status += tunnelRunning(dir) ? "  \u00b7  tunnel running" : "  \u00b7  not connected";
  if (auto profile = profileOf(dir)) {
    status += "  \u00b7  network: " + routing::takeoverName(profile->takeover()) +
              " \u00b7 routing: " + routing::modeName(profile->mode());
  }
  return {"Tarnwick", status};
}

std::vector<item> rootMenu() {
  if (agent::isWorker()) return workerMenu();
  const std::string dir = stateDirOrEmpty();
  const bool connected = tunnelRunning(dir);
  const bool loggedIn = !sessionEmail(dir).empty();
  std::vector<item> entries;
  if (!loggedIn) {
    entries.push_back(command("Log in (or create an account with an invite)", {"login"}));
  } else if (connected) {
    entries.push_back(command("Status", {"status"}));
    entries.push_back(submenu("Network \u2014 how traffic is captured", networkMenu));
    entries.push_back(submenu("Routing \u2014 where traffic goes", routingMenu));
    entries.push_back(command("Disconnect", {"disconnect"}, true));
  } else {
    entries.push_back(command("Connect \u2014 bring up the tunnel to your worker", {"connect"}, true));
    entries.push_back(command("Status", {"status"}));
  }
  if (loggedIn) {
    entries.push_back(command("My worker", {"worker"}));
    entries.push_back(submenu("Devices", devicesMenu));
    entries.push_back(submenu("Start at boot", autostartMenu));
    entries.push_back(command("Log out", {"logout"}));
  }
  entries.push_back(command("Check for updates", {"update", "--check"}));
  entries.push_back(quitEntry());
  return entries;
}

std::vector<item> devicesMenu() {
  return {
      command("List devices", {"devices"}),
      asking("Revoke a device", {"devices", "revoke"}, "device id to revoke"),
      backEntry(),
  };
}

std::vector<item> autostartMenu() {
  return {
      command("Is it set to start at boot?", {"autostart", "status"}),
      command("Turn it on", {"autostart", "on"}, true),
      command("Turn it off", {"autostart", "off"}, true),
      backEntry(),
  };
}

std::vector<item> networkMenu() {
  const auto profile = profileOf(stateDirOrEmpty());
  const pb::TakeoverMode mode = profile ? profile->takeover() : pb::TAKEOVER_MODE_SYSTEM_PROXY;
  return {
      command("Off \u2014 capture nothing, workspace access only" + current(mode == pb::TAKEOVER_MODE_OFF),
              {"network", "off"}),
      command("System proxy \u2014 HTTP/HTTPS, no admin rights" +
                  current(mode == pb::TAKEOVER_MODE_SYSTEM_PROXY || mode == pb::TAKEOVER_MODE_UNSPECIFIED),
              {"network", "proxy"}),
      command("TUN \u2014 full capture (needs root)" + current(mode == pb::TAKEOVER_MODE_TUN), {"network", "tun"}, true),
      backEntry(),
  };
}

std::vector<item> routingMenu() {
  const std::string dir = stateDirOrEmpty();
  const auto profile = profileOf(dir);
  const pb::RoutingMode mode = profile ? profile->mode() : pb::ROUTING_MODE_SMART;
  std::vector<item> entries{
      command("Show how traffic is split now", {"routing"}),
      asking("Where would a site go? (explains why)", {"routing", "test"}, "domain or IP"),
      command("Direct \u2014 everything direct" + current(mode == pb::ROUTING_MODE_DIRECT), {"routing", "direct"}),
      command("Smart \u2014 packs and rules decide, the rest direct" + current(mode == pb::ROUTING_MODE_SMART),
              {"routing", "smart"}),
      command("Global \u2014 everything through the worker" + current(mode == pb::ROUTING_MODE_GLOBAL),
              {"routing", "global"}),
  };
  if (profile) {
    for (const auto& pack : routing::BuiltinPacks()) entries.push_back(packEntry(*profile, pack));
  }
  entries.push_back(asking("Send a site through the Worker", {"routing", "rule", "add", "--via", "worker", "--suffix"},
                           "domain suffix, e.g. wikipedia.org"));
  entries.push_back(
      asking("Keep a site direct", {"routing", "rule", "add", "--via", "direct", "--suffix"}, "domain suffix"));
  entries.push_back(asking("Block a site", {"routing", "rule", "add", "--via", "block", "--suffix"}, "domain suffix"));
  entries.push_back(asking("Remove one of your rules", {"routing", "rule", "rm"},
                           "rule number (see \"Show how traffic is split now\")"));
  entries.push_back(backEntry());
  return entries;
}

}  // namespace shell
