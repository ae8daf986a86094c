// The device doctor: identity, session, daemon, tunnel, a ping through the tunnel, traffic capture
// while the daemon runs, and the control plane, each turned into one check; printed by the doctor
// renderer that the worker side uses too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "platform/rpc/http_client.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/tunnel/commands.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/tunnel/wg_config.hpp"
#include "tarnwick/tunnel/wg_stat.hpp"

// Gathers the findings in one DoctorResponse, turning the failures it expects into a status, a
// detail and often a hint, so that one broken part does not hide the rest. Two results steer later
// steps: tunnelCheck() fills the list from which the ping target is taken, and the daemon's status
// decides whether the capture callback runs. The session and control checks each read the session
// file for themselves. A single failed check makes the report unhealthy, while warnings leave it
// healthy.
extern char** environ;

namespace tunnel {
namespace {

namespace apb = tarnwick::agent::v1;

// Limits the whole run of the ping process, on top of the reply timeout that ping itself is given.
constexpr auto PingDeadline = std::chrono::seconds(8);
constexpr auto ControlTimeout = std::chrono::seconds(30);

apb::Check check(const std::string& name, apb::CheckStatus status, const std::string& detail, const std::string& hint = "") {
  apb::Check c;
  c.set_name(name);
  c.set_status(status);
  c.set_detail(detail);
  c.set_hint(hint);
  return c;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

apb::Check identityCheck(const std::string& dir) {
  // The file is looked for first, so that an absent one is reported as an unregistered device and
  // LoadOrCreate() is not called for it.
  if (!fileExists(dir + "/" + std::string(account::IdentityFileName))) {
    return check("identity", apb::CHECK_STATUS_WARN, "this machine is not registered as a device",
                 "`sudo tarnwick connect` registers it and brings the tunnel up");
  }
  account::Identity id;
  try {
    id = account::LoadOrCreate(dir);
  } catch (const std::exception& e) {
    return check("identity", apb::CHECK_STATUS_FAIL, e.what(),
                 "the identity file is unreadable; `tarnwick connect` after removing it registers this machine anew");
  }
  // A file that loads is not enough: the keys can be there before registration has completed,
  // which is a warning and not a failure.
  if (id.Registered()) {
    return check("identity", apb::CHECK_STATUS_OK, "device " + id.WorkerID + ", overlay address " + id.OverlayIP);
  }
  return check("identity", apb::CHECK_STATUS_WARN, "keys exist but the device is not registered",
               "`sudo tarnwick connect` completes registration");
}

// The session file's text, or nothing when it cannot be read.
std::optional<std::string> sessionText(const std::string& dir) {
  // A missing file and an unreadable one give the same result, so callers report both as having no
  // session.
  try {
    return base::readFile(dir + "/" + std::string(account::SessionFileName));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

apb::Check sessionCheck(const std::string& dir) {
  const auto text = sessionText(dir);
  if (!text) return check("session", apb::CHECK_STATUS_WARN, "not logged in", "`tarnwick login` \u2014 the tunnel itself keeps running without it");
  account::Session session;
  try {
    session = account::parseSession(*text);
  } catch (const std::exception&) {
    return check("session", apb::CHECK_STATUS_WARN, "session file is corrupt", "run `tarnwick login` again");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The token still counts as valid in the very second of its expiry: with 1000 stored, 1000 is
  // fine and 1001 warns. Expiry is only a warning because the next use refreshes the token.
  if (now > session.AccessExpiresUnix) {
    return check("session", apb::CHECK_STATUS_WARN,
                 "logged in as " + session.Email + ", access token expired (refresh happens on next use)");
  }
  return check("session", apb::CHECK_STATUS_OK, "logged in as " + session.Email);
}

apb::Check daemonCheck(const std::string& dir) {
  const std::string log = dir + "/" + ConnectLogName;
  try {
    // The content is dropped; this read only separates "no PID file to read" from a file that is
    // there but names no running daemon, which gets a different message below.
    base::readFile(dir + "/" + PidFileName, 64);
  } catch (const std::exception&) {
    return check("daemon", apb::CHECK_STATUS_FAIL, "no tunnel daemon is running", "`sudo tarnwick connect` starts it");
  }
  if (daemonRunning(dir)) {
    const std::string pid = base::readFile(dir + "/" + PidFileName, 64);
    // daemonRunning() accepts white space around the number, so it is trimmed for display: for
    // "412\n" first is 0 and last is 2, which gives "412". Its success also means there is a digit
    // to find, so neither position is npos.
    const auto first = pid.find_first_not_of(" \t\r\n\v\f"), last = pid.find_last_not_of(" \t\r\n\v\f");
    return check("daemon", apb::CHECK_STATUS_OK, "resident (pid " + pid.substr(first, last - first + 1) + "), log " + log);
  }
  // A daemon that ends in order removes its PID file, so one left behind without its process
  // points to an abrupt end.
  return check("daemon", apb::CHECK_STATUS_FAIL, "the tunnel daemon died without cleaning up",
               "`sudo tarnwick connect` restarts it; recent errors are in " + log);
}

// Besides the check it returns, this appends ping candidates to `targets`. That happens only once
// peers have been read, so the earlier returns leave the list as it was and no ping follows.
apb::Check tunnelCheck(const std::string& iface, std::vector<std::string>& targets) {
  static const std::string sudoHint = "re-run as `sudo tarnwick doctor` to inspect the tunnel";
  std::unique_ptr<netlink::WgClient> client;
  try {
    client = netlink::WgClient::open();
  } catch (const std::exception& e) {
    return check("tunnel", apb::CHECK_STATUS_WARN, std::string("cannot open a WireGuard control channel: ") + e.what(), sudoHint);
  }
  netlink::WgDeviceState device;
  try {
    device = client->device(iface);
  } catch (const std::exception& e) {
    // The errno is looked for in the whole exception chain, since the client may have wrapped it.
    // A missing interface is a definite failure, whoever asks.
    if (base::chainHasErrno(std::current_exception(), ENODEV)) {
      return check("tunnel", apb::CHECK_STATUS_FAIL, "interface " + iface + " does not exist", "`sudo tarnwick connect` creates it");
    }
    const std::string detail = "cannot read " + iface + ": " + e.what();
    // Without root the read may have failed for lack of rights alone, which says nothing about the
    // tunnel, so it is only a warning. For root the same error is a failure.
    if (::geteuid() != 0) return check("tunnel", apb::CHECK_STATUS_WARN, detail, sudoHint);
    return check("tunnel", apb::CHECK_STATUS_FAIL, detail);
  }
  if (device.peers.empty()) {
    return check("tunnel", apb::CHECK_STATUS_WARN, iface + " is up with no peers",
                 "the workspace may have no workers yet; `tarnwick devices` shows what is registered");
  }
  // Zero stands for "no handshake with any peer". With peers at 0, 1700 and 1650 the result is
  // 1700, and at time 1712 the detail says 12s ago.
  std::int64_t newest = 0;
  for (const auto& peer : device.peers) {
    newest = std::max(newest, peer.lastHandshakeSeconds);
    for (const base::IpPrefix& prefix : peer.allowedIps) {
      // Only a /32 names a single host that can be pinged; wider IPv4 ranges and IPv6 prefixes are
      // passed over.
      if (prefix.address.is4() && prefix.bits == 32) targets.push_back(prefix.address.toString());
    }
  }
  const std::string count = std::to_string(device.peers.size());
  // The targets are already collected here, so the caller still pings despite this warning.
  if (newest == 0) {
    return check("tunnel", apb::CHECK_STATUS_WARN, iface + " is up, " + count + " peer(s), no handshake yet",
                 "a fresh connect can take ~30s; if it persists the daemon log has the rotation history");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return check("tunnel", apb::CHECK_STATUS_OK,
               iface + " is up, " + count + " peer(s), last handshake " + std::to_string(now - newest) + "s ago");
}

// Runs ping with two echo requests; true when it exits with status 0 within the deadline.
bool pingReplies(const std::string& target) {
  std::vector<std::string> args{"ping", "-c", "2", "-W", "2", target};
  // argv points into the strings of `args`, which must therefore stay alive and unchanged until
  // the spawn. The null pointer ends the list, as exec requires.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // The error comes back as the return value and not in errno. A ping program that cannot be
  // started looks the same to the caller as a target that does not answer.
  const int rc = ::posix_spawnp(&child, "ping", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // The steady clock keeps the limit right when the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + PingDeadline;
  int status = 0;
  for (;;) {
    // WNOHANG gives 0 while ping still runs, which falls through to the deadline test and the
    // short sleep. A blocking wait could not enforce the deadline.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // An interrupted wait is simply tried again; after any other error there is no child left to
    // wait for.
    if (done < 0 && errno != EINTR) return false;
    // After the kill a blocking wait collects the child, which would otherwise stay behind as a
    // zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

apb::Check probeCheck(const std::string& iface, const std::string& target) {
  // Taken before the ping, so that a failed one can be told apart by whether packets arrived on
  // the interface meanwhile.
  const auto before = rxPackets(iface);
  if (pingReplies(target)) return check("peer", apb::CHECK_STATUS_OK, target + " replies through the tunnel");
  const auto after = rxPackets(iface);
  // Two is the number of echo requests sent. From 100 to 102 received packets points to replies
  // dropped locally, while 101 gives the plain "no reply". If either count is missing the
  // comparison is skipped.
  if (before && after && *after >= *before + 2) {
    return check("peer", apb::CHECK_STATUS_FAIL,
                 "replies from " + target + " reach " + iface + " but are dropped before this machine's network stack",
                 "a local firewall is eating tunnel traffic \u2014 inspect INPUT chains (`nft list ruleset` / "
                 "`iptables -L`); VPN clients such as Tailscale and strict ufw profiles are the usual culprits");
  }
  return check("peer", apb::CHECK_STATUS_FAIL, "no reply from " + target,
               "the worker may be down or an endpoint rotation is in progress; the daemon log has the rotation history");
}

bool wellFormedURL(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  // Spaces, control characters and DEL are refused anywhere in the text. The unsigned type
  // matters: as signed values, bytes from 0x80 up would be negative and fall under the first test.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

apb::Check controlCheck(const std::string& dir) {
  const auto text = sessionText(dir);
  if (!text) {
    return check("control", apb::CHECK_STATUS_WARN, "no session on file, control plane unknown",
                 "`tarnwick login` records which control plane this device uses");
  }
  std::string url;
  try {
    url = account::parseSession(*text).ControlURL;
  } catch (const std::exception&) {
    // A session that does not parse names no control plane, which the check below reports.
  }
  // Covers both a session that does not parse and one that parses with an empty URL.
  if (url.empty()) {
    return check("control", apb::CHECK_STATUS_WARN, "cannot determine the control plane URL from the session file",
                 "run `tarnwick login` again");
  }
  if (!wellFormedURL(url)) {
    return check("control", apb::CHECK_STATUS_WARN, "the stored control plane URL is malformed", "run `tarnwick login` again");
  }
  // Only an exception counts as unreachable; the reply itself is not looked at. Even then the
  // result is a warning, because an established tunnel does not depend on the control plane.
  try {
    rpc::HttpClientOptions options;
    options.timeout = ControlTimeout;
    rpc::HttpClient http(options);
    rpc::HttpRequest request;
    request.method = "GET";
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Slashes at the end were cut first, so "host//" becomes "host/healthz". The form check above
    // guarantees a character after the scheme at which the cutting stops.
    request.url = url + "/healthz";
    http.send(request);
  } catch (const std::exception&) {
    return check("control", apb::CHECK_STATUS_WARN, "cannot reach the control plane",
                 "the tunnel keeps running without it; config updates resume when it is back");
  }
  return check("control", apb::CHECK_STATUS_OK, "the control plane answers");
}

}  // namespace

void runDeviceDoctor(const std::string& iface, const DoctorChecks& capture) {
  // Comes before the name is used for any lookup or put into a message.
  checkInterfaceName(iface);
  const std::string dir = account::stateDir();
  apb::DoctorResponse response;
  *response.add_checks() = identityCheck(dir);
  *response.add_checks() = sessionCheck(dir);
  // Kept in a variable as well, because its status decides below whether traffic capture is
  // checked.
  const apb::Check daemon = daemonCheck(dir);
  *response.add_checks() = daemon;
  std::vector<std::string> targets;
  const apb::Check tunnel = tunnelCheck(iface, targets);
  *response.add_checks() = tunnel;
  // A tunnel that only warns is still pinged, for example one without a handshake yet. The first
  // address found stands for all peers, so one unreachable worker can fail this check while others
  // answer.
  if (tunnel.status() != apb::CHECK_STATUS_FAIL && !targets.empty()) *response.add_checks() = probeCheck(iface, targets.front());
  // The callback may add several checks or none, and they count towards the verdict like the
  // others.
  if (daemon.status() == apb::CHECK_STATUS_OK) {
    for (auto& captured : capture(dir)) *response.add_checks() = std::move(captured);
  }
  *response.add_checks() = controlCheck(dir);
  bool healthy = true;
  // Only a failure clears the flag. A device that is merely logged out, for instance, stays
  // healthy if nothing else fails.
  for (const auto& c : response.checks()) healthy = healthy && c.status() != apb::CHECK_STATUS_FAIL;
  response.set_healthy(healthy);
  agent::renderDoctor("tarnwick.cli.doctor.device/v1", &response);
}

}  // namespace tunnel
