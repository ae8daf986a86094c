// The device status report: account, device, tunnel, capture and routing, workers, version.
#include <chrono>

#include "platform/base/files.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/listing.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/tunnel/commands.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/tunnel/wg_stat.hpp"

namespace tunnel {
namespace {

// The status report's workers line has a shorter patience than other control-plane calls.
constexpr auto WorkersDeadline = std::chrono::seconds(5);

std::string tunnelLine(const std::string& dir) {
  if (!daemonRunning(dir)) return "not running \u2014 `sudo tarnwick connect`";
  StatResult stat;
  try {
    stat = WireGuardStat{}.Stat(DefaultDevice);
  } catch (const std::exception&) {
    return "running";
  }
  if (stat.peers == 0) return "running, no peers yet";
  if (stat.newest == NoHandshake) return "running, " + std::to_string(stat.peers) + " peer(s), none connected yet";
  return "running, " + std::to_string(stat.peers) + " peer(s), last handshake " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stat.newest).count()) + "s ago";
}

}  // namespace

void runDeviceStatus(const std::function<void()>& profileLines) {
  const std::string dir = account::stateDir();
  account::Session session;
  try {
    session = account::parseSessionLenient(base::readFile(dir + "/" + std::string(account::SessionFileName)));
  } catch (const std::exception&) {
    // No readable session is the logged-out line below.
  }
  account::print(session.Email.empty() ? "account    not logged in \u2014 `tarnwick login`\n"
                                       : "account    " + session.Email + "\n");
  std::string device = "device     not registered yet \u2014 `sudo tarnwick connect` does it\n";
  try {
    if (const account::Identity id = account::LoadOrCreate(dir); id.Registered()) {
      device = "device     " + id.WorkerID + " (" + id.OverlayIP + ")\n";
    }
  } catch (const std::exception&) {
    // A status report reads what it can: an unreadable identity is the unregistered line; the
    // doctor says what is wrong with it.
  }
  account::print(device);
  account::print("tunnel     " + tunnelLine(dir) + "\n");
  profileLines();
  if (!session.AccessToken.empty() && !session.ControlURL.empty()) {
    try {
      account::requireSafeControlURL(session.ControlURL, account::ControlSource::Session);
      rpc::HttpClientOptions options;
      options.timeout = WorkersDeadline;
      account::WorkerClient workers(std::make_shared<rpc::HttpClient>(options), session.ControlURL);
      const auto listed = workers.ListWorkers({}, account::bearer(session.AccessToken));
      std::string out;
      for (const auto& worker : listed.workers()) {
        out += "worker     " + worker.id() + " " + account::workerStateWord(worker.state()) + " (" + worker.overlay_ip() + ")\n";
      }
      account::print(out);
    } catch (const std::exception&) {
      // The worker lines are extra: an unreachable control plane leaves them out, as the doctor reports.
    }
  }
  account::print("version    " + cmd::Version + "\n");
}

}  // namespace tunnel
