// Namespace names carry the creating process's id, so a later run can tell a leftover of a dead run
// from a namespace of a test running beside it.
#include "netns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

constexpr const char* Prefix = "twe";

bool onPath(const std::string& program) {
  return testsupport::runProcess("sh", {"-c", "command -v " + program}).status == 0;
}

// Deletes namespaces named by this scheme whose creating process is gone, ending the tunnel processes
// that run in them first (a deleted namespace lives on while processes use it), and the files a test
// gave such a namespace in /etc/netns.
void removeLeftovers() {
  const auto list = testsupport::runProcess("ip", {"netns", "list"});
  std::istringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(Prefix, 0) != 0) continue;
    const size_t x = name.find('x');
    if (x == std::string::npos) continue;
    const int pid = std::atoi(name.substr(3, x - 3).c_str());
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::istringstream pids(testsupport::runProcess("ip", {"netns", "pids", name}).out);
    for (int inside = 0; pids >> inside;) ::kill(inside, SIGKILL);
    testsupport::runProcess("ip", {"netns", "delete", name});
    std::error_code ignored;
    std::filesystem::remove_all("/etc/netns/" + name, ignored);
  }
}

}  // namespace

std::string programPath(const std::string& name) {
  std::string path = testsupport::runProcess("sh", {"-c", "command -v " + name}).out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

std::string missingPrerequisite() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* tool : {"ip", "wg", "wireguard-go", "ping"}) {
    if (!onPath(tool)) return std::string("needs ") + tool + " (scripts/setup installs it)";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

testsupport::ProcessResult must(const std::string& program, const std::vector<std::string>& args) {
  auto result = testsupport::runProcess(program, args);
  if (result.status != 0) {
    std::string command = program;
    for (const auto& arg : args) command += " " + arg;
    ADD_FAILURE() << command << " exited " << result.status << ": " << result.err << result.out;
  }
  return result;
}

void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + ns);
      ::close(fd);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

NetnsPair::NetnsPair() {
  static std::atomic<int> counter{0};
  removeLeftovers();
  id_ = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  a_ = std::string(Prefix) + id_ + "a";
  b_ = std::string(Prefix) + id_ + "b";
  must("ip", {"netns", "add", a_});
  must("ip", {"netns", "add", b_});
  // Created inside a with its peer end moved straight into b: the root namespace never sees them.
  must("ip", {"-n", a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_});
  must("ip", {"-n", a_, "addr", "add", std::string(OuterA) + "/24", "dev", "va"});
  must("ip", {"-n", b_, "addr", "add", std::string(OuterB) + "/24", "dev", "vb"});
  for (const auto& [ns, dev] : {std::pair{a_, "va"}, std::pair{b_, "vb"}}) {
    must("ip", {"-n", ns, "link", "set", dev, "up"});
    must("ip", {"-n", ns, "link", "set", "lo", "up"});
  }
}

NetnsPair::~NetnsPair() {
  testsupport::runProcess("ip", {"netns", "delete", a_});
  testsupport::runProcess("ip", {"netns", "delete", b_});
}

testsupport::ProcessResult NetnsPair::exec(const std::string& ns, const std::vector<std::string>& args) const {
  std::vector<std::string> full{"netns", "exec", ns};
  full.insert(full.end(), args.begin(), args.end());
  return testsupport::runProcess("ip", full);
}

testsupport::ProcessResult NetnsPair::mustExec(const std::string& ns, const std::vector<std::string>& args) const {
  std::vector<std::string> full{"netns", "exec", ns};
  full.insert(full.end(), args.begin(), args.end());
  return must("ip", full);
}

}  // namespace e2e
