// Device namespaces are named "twd<pid>x<counter>".
#include "device_namespace.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// Gives each test its own network namespace by running the ip tool as a child process. The
// constructor first clears namespaces left by dead processes, then adds a new one and raises its
// loopback; exec runs programs inside it, and the destructor kills what is still there before
// deleting it. The process id in the name lets the clean-up tell a live test's namespace from an
// abandoned one.
constexpr std::string_view Prefix = "twd";

// The shell is needed because command is a shell builtin. The name is pasted into shell text, so
// pass plain program names.
bool onPath(const std::string& program) { return runProcess("sh", {"-c", "command -v " + program}).status == 0; }

// Deletes namespaces of this scheme whose creating process is gone, ending what still runs in them
// first (a deleted namespace lives on while a process uses it).
void removeLeftovers() {
  std::istringstream lines(runProcess("ip", {"netns", "list"}).out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(Prefix, 0) != 0) continue;
    const auto x = name.find('x');
    if (x == std::string::npos) continue;
    const int pid = std::atoi(name.substr(Prefix.size(), x - Prefix.size()).c_str());
    // Signal 0 only tests for existence. For twd4321x7 the pid is 4321; success or EPERM means
    // that process is alive, so only ESRCH lets the removal go on.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::istringstream pids(runProcess("ip", {"netns", "pids", name}).out);
    for (int inside = 0; pids >> inside;) ::kill(inside, SIGKILL);
    runProcess("ip", {"netns", "delete", name});
  }
}

void mustRun(const std::vector<std::string>& args) {
  const ProcessResult result = runProcess("ip", args);
  if (result.status != 0) throw std::runtime_error("ip " + args.front() + " failed: " + result.err + result.out);
}

}  // namespace

std::string DeviceNamespace::missingPrerequisite() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"ip", "wg", "wireguard-go", "microsocks", "curl"}) {
    if (!onPath(tool)) return std::string("needs ") + tool + " (scripts/setup installs it)";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

DeviceNamespace::DeviceNamespace() {
  // Shared by the whole process, so two objects alive at once get different names, such as
  // twd4321x0 and twd4321x1.
  static std::atomic<int> counter{0};
  removeLeftovers();
  name_ = std::string(Prefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  mustRun({"netns", "add", name_});
  mustRun({"-n", name_, "link", "set", "lo", "up"});
}

DeviceNamespace::~DeviceNamespace() {
  std::istringstream pids(runProcess("ip", {"netns", "pids", name_}).out);
  for (int inside = 0; pids >> inside;) ::kill(inside, SIGKILL);
  runProcess("ip", {"netns", "delete", name_});
}

ProcessResult DeviceNamespace::exec(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"netns", "exec", name_};
  full.insert(full.end(), args.begin(), args.end());
  return runProcess("ip", full);
}

}  // namespace testsupport
