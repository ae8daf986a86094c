// Builds and tears down one worker host with ip, wg, wireguard-go and microsocks, each started from an
// argument vector. Every value that reaches a command line or a file name is checked first, even the
// ones the lab made itself.
#include "control/worker_host.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "control/worker_slots.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"

namespace lab {
namespace {

using namespace std::chrono_literals;

constexpr const char* NetnsDir = "/var/run/netns";
constexpr const char* UapiDir = "/var/run/wireguard";
constexpr const char* DefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t KeyBytes = 32;
constexpr std::size_t MaxNetnsName = 64;
constexpr std::size_t MaxWorkerId = 40;
constexpr int OverlayPrefix = 24;
constexpr int WireGuardMtu = 1420;
constexpr unsigned HttpPort = 80;
constexpr auto StartTime = 10s;
constexpr auto StopTime = 3s;
constexpr auto PollInterval = 20ms;
constexpr std::size_t LogTail = 2000;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validWorkerId(std::string_view id) {
  if (id.size() <= 3 || id.size() > MaxWorkerId || id.substr(0, 3) != "wk-") return false;
  for (const char c : id.substr(3)) {
    if (!isLowerAlnum(c)) return false;
  }
  return true;
}

// Only the canonical dotted form, so that the text on a command line is exactly the address.
bool canonicalIpv4(const std::string& text) {
  in_addr parsed{};
  char back[INET_ADDRSTRLEN];
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 && inet_ntop(AF_INET, &parsed, back, sizeof back) &&
         text == back;
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void mustRun(const std::vector<std::string>& argv) {
  const ProgramResult result = runProgram(argv);
  if (result.status != 0) {
    throw std::runtime_error(commandText(argv) + " exited " + std::to_string(result.status) + ": " +
                             trimmed(result.output));
  }
}

void runQuietly(const std::vector<std::string>& argv) noexcept {
  try {
    runProgram(argv);
  } catch (const std::exception&) {
    // Teardown goes on with its other steps; what this one should have removed is checked by them.
  }
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : DefaultPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("worker hosts need " + name + " (scripts/setup installs it)");
}

// "%08X:%04X" as /proc/net/tcp prints a local IPv4 address (the raw network-order word) and port.
std::string procNetAddress(const std::string& address, unsigned port) {
  in_addr parsed{};
  inet_pton(AF_INET, address.c_str(), &parsed);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", parsed.s_addr, port);
  return text;
}

// True when a TCP socket of the namespace that process `pid` lives in listens on `local`.
bool listening(pid_t pid, const std::string& local) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    if (localAddress == local && state == "0A") return true;
  }
  return false;
}

std::string logTail(const std::string& path) {
  std::ifstream log(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = log.tellg();
  if (size <= 0) return "";
  const std::streamoff from = size > static_cast<std::streamoff>(LogTail) ? size - LogTail : 0;
  log.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  log.read(text.data(), static_cast<std::streamsize>(text.size()));
  return trimmed(text);
}

// Kills whatever still runs in the namespace: a deleted namespace lives on while a process uses it.
void killNamespacePids(const HostTools& tools, const std::string& netns) {
  try {
    std::istringstream pids(runProgram({tools.ip, "netns", "pids", netns}).output);
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  } catch (const std::exception&) {
    // Without ip there is nothing more to do here; the namespace deletion below fails the same way.
  }
}

std::vector<std::string> namesWithPrefix(const std::string& listing, const std::string& prefix,
                                         const std::string& cutAt) {
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find_first_of(cutAt));
    if (name.rfind(prefix, 0) == 0) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

HostTools HostTools::find() {
  HostTools tools;
  tools.ip = findOnPath("ip");
  tools.wg = findOnPath("wg");
  tools.wireguardGo = findOnPath("wireguard-go");
  tools.microsocks = findOnPath("microsocks");
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find this program's own path");
  tools.self.assign(self, static_cast<std::size_t>(length));
  return tools;
}

bool validHostTag(std::string_view tag) {
  if (tag.size() != HostTagLength) return false;
  for (const char c : tag) {
    if (!isLowerAlnum(c)) return false;
  }
  return true;
}

bool validNetnsName(std::string_view name) {
  if (name.empty() || name.size() > MaxNetnsName || !std::isalnum(static_cast<unsigned char>(name.front()))) {
    return false;
  }
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool netnsExists(const std::string& name) {
  struct stat info {};
  return validNetnsName(name) && ::stat((std::string(NetnsDir) + "/" + name).c_str(), &info) == 0;
}

std::string uapiSocketPath(const std::string& interface) { return std::string(UapiDir) + "/" + interface + ".sock"; }

WorkerHost::WorkerHost(const HostTools& tools, const std::string& deviceNetns, const std::string& stateDir,
                       HostNames names, HostSpec spec, const std::vector<HostPeer>& peers)
    : tools_(tools), deviceNetns_(deviceNetns), stateDir_(stateDir), names_(std::move(names)), spec_(std::move(spec)) {
  if (!validHostTag(names_.tag) || names_.slot < FirstHostSlot || names_.slot > LastHostSlot) {
    throw std::runtime_error("worker host names are malformed");
  }
  if (!validNetnsName(deviceNetns_)) throw std::runtime_error("device namespace name is malformed");
  if (!validWorkerId(spec_.workerId)) throw std::runtime_error("worker ID \"" + spec_.workerId + "\" is malformed");
  if (!canonicalIpv4(spec_.overlayIp)) throw std::runtime_error("worker overlay address is malformed");
  if (spec_.privateKey.size() != KeyBytes) throw std::runtime_error("worker WireGuard key is malformed");
  try {
    build(peers);
  } catch (...) {
    teardown();
    throw;
  }
}

WorkerHost::~WorkerHost() { teardown(); }

ChildProcess WorkerHost::start(const std::vector<std::string>& command) const {
  std::vector<std::string> argv{tools_.ip, "netns", "exec", names_.netns()};
  argv.insert(argv.end(), command.begin(), command.end());
  return spawnProgram(argv, stateDir_ + "/" + names_.netns() + ".log");
}

void WorkerHost::build(const std::vector<HostPeer>& peers) {
  const std::string ns = names_.netns();
  const std::string wg = names_.wgInterface();
  const std::string deviceVeth = names_.deviceVeth();
  const std::string workerVeth = names_.workerVeth();
  const std::string& ip = tools_.ip;

  mustRun({ip, "netns", "add", ns});
  mustRun({ip, "-n", ns, "link", "set", "lo", "up"});
  // Made inside the host's namespace with its peer end moved straight into the device namespace: the
  // root namespace never holds either end.
  mustRun({ip, "-n", ns, "link", "add", workerVeth, "type", "veth", "peer", "name", deviceVeth, "netns", deviceNetns_});
  mustRun({ip, "-n", deviceNetns_, "addr", "add", slotDeviceAddress(names_.slot) + "/24", "dev", deviceVeth});
  mustRun({ip, "-n", deviceNetns_, "link", "set", deviceVeth, "up"});
  mustRun({ip, "-n", ns, "addr", "add", slotWorkerAddress(names_.slot) + "/24", "dev", workerVeth});
  mustRun({ip, "-n", ns, "link", "set", workerVeth, "up"});

  programs_.push_back(start({tools_.wireguardGo, "-f", wg}));
  const auto deadline = std::chrono::steady_clock::now() + StartTime;
  struct stat info {};
  while (::stat(uapiSocketPath(wg).c_str(), &info) != 0) {
    if (tryReap(programs_.front()) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("wireguard-go did not come up for " + wg + ": " +
                               logTail(stateDir_ + "/" + ns + ".log"));
    }
    std::this_thread::sleep_for(PollInterval);
  }
  writeConfig(peers);
  mustRun({ip, "netns", "exec", ns, tools_.wg, "setconf", wg, stateDir_ + "/" + wg + ".conf"});
  peers_ = peers;
  mustRun({ip, "-n", ns, "addr", "add", spec_.overlayIp + "/" + std::to_string(OverlayPrefix), "dev", wg});
  mustRun({ip, "-n", ns, "link", "set", wg, "mtu", std::to_string(WireGuardMtu), "up"});

  programs_.push_back(start({tools_.microsocks, "-i", spec_.overlayIp, "-p", std::to_string(WorkerEgressSocksPort)}));
  programs_.push_back(start({tools_.self, "worker", "http", "--listen",
                             spec_.overlayIp + ":" + std::to_string(HttpPort), "--body-worker", spec_.workerId}));
  waitForListeners();
}

void WorkerHost::writeConfig(const std::vector<HostPeer>& peers) const {
  std::string text = "[Interface]\nPrivateKey = " + base::base64Encode(spec_.privateKey) +
                     "\nListenPort = " + std::to_string(WorkerWireGuardPort) + "\n";
  for (const HostPeer& peer : peers) {
    if (peer.publicKey.size() != KeyBytes || !canonicalIpv4(peer.overlayIp)) {
      throw std::runtime_error("a device of worker " + spec_.workerId + " has a malformed key or address");
    }
    // No endpoint: devices roam in, and the worker answers wherever they last wrote from.
    text += "\n[Peer]\nPublicKey = " + base::base64Encode(peer.publicKey) + "\nAllowedIPs = " + peer.overlayIp + "/32\n";
  }
  base::writeFileAtomic(stateDir_, names_.wgInterface() + ".conf", text, 0600);
  sodium_memzero(text.data(), text.size());
}

void WorkerHost::setPeers(const std::vector<HostPeer>& peers) {
  if (peers == peers_) return;
  writeConfig(peers);
  mustRun({tools_.ip, "netns", "exec", names_.netns(), tools_.wg, "syncconf", names_.wgInterface(),
           stateDir_ + "/" + names_.wgInterface() + ".conf"});
  peers_ = peers;
}

// wireguard-go has been in the namespace since its socket appeared, so its /proc view of TCP is the
// namespace's.
void WorkerHost::waitForListeners() {
  const pid_t inside = programs_.front().pid;
  const std::string socks = procNetAddress(spec_.overlayIp, WorkerEgressSocksPort);
  const std::string http = procNetAddress(spec_.overlayIp, HttpPort);
  const auto deadline = std::chrono::steady_clock::now() + StartTime;
  while (!listening(inside, socks) || !listening(inside, http)) {
    for (ChildProcess& child : programs_) {
      if (tryReap(child)) {
        throw std::runtime_error("a program of worker host " + names_.netns() +
                                 " ended: " + logTail(stateDir_ + "/" + names_.netns() + ".log"));
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the SOCKS egress or the HTTP server of " + names_.netns() + " did not listen");
    }
    std::this_thread::sleep_for(PollInterval);
  }
}

void WorkerHost::teardown() noexcept {
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) signalGroup(*it, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + StopTime;
  for (ChildProcess& child : programs_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!waitReap(child, std::max(left, std::chrono::milliseconds(0)))) {
      signalGroup(child, SIGKILL);
      waitReap(child, StopTime);
    }
  }
  programs_.clear();
  ::unlink(uapiSocketPath(names_.wgInterface()).c_str());
  // Deleting one end of the pair removes the other at once; a namespace's own cleanup would do it
  // only later, in the background.
  runQuietly({tools_.ip, "-n", deviceNetns_, "link", "del", names_.deviceVeth()});
  killNamespacePids(tools_, names_.netns());
  runQuietly({tools_.ip, "netns", "del", names_.netns()});
  ::unlink((stateDir_ + "/" + names_.wgInterface() + ".conf").c_str());
}

void removeHostLeftovers(const HostTools& tools, const std::string& deviceNetns, const std::string& tag) {
  if (!validHostTag(tag)) return;
  const std::string prefix = std::string(HostNamePrefix) + tag;
  try {
    for (const std::string& ns : namesWithPrefix(runProgram({tools.ip, "netns", "list"}).output, prefix + "-", " ")) {
      killNamespacePids(tools, ns);
      runQuietly({tools.ip, "netns", "del", ns});
    }
    if (netnsExists(deviceNetns)) {
      // "7: twlab12d1@if6: <BROADCAST,..." in one-line form: the name sits between the first ": " and "@".
      std::string listing;
      std::istringstream lines(runProgram({tools.ip, "-n", deviceNetns, "-o", "link", "show"}).output);
      for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) listing += line.substr(colon + 2) + "\n";
      }
      for (const std::string& veth : namesWithPrefix(listing, prefix + "d", "@:")) {
        runQuietly({tools.ip, "-n", deviceNetns, "link", "del", veth});
      }
    }
  } catch (const std::exception&) {
    // ip itself failed to start: HostTools::find found it, so this is a passing fault; the sockets
    // below are still worth removing.
  }
  if (DIR* dir = ::opendir(UapiDir)) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix + "w", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".sock") {
        ::unlink((std::string(UapiDir) + "/" + name).c_str());
      }
    }
    ::closedir(dir);
  }
}

}  // namespace lab
