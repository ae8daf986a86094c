// Finding the daemon through its record, stopping it, starting it detached and recognising that it
// came up, and what the daemon itself leaves for others to find.
#include "tarnwick/tunnel/daemon_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

extern char** environ;

namespace tunnel {
namespace {

constexpr auto ComeUpLimit = std::chrono::seconds(15);
constexpr auto StopLimit = std::chrono::milliseconds(15000);
constexpr auto ComeUpPoll = std::chrono::milliseconds(300);
constexpr std::size_t LogTailBytes = 600;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number with an optional sign, as the whole text.
std::optional<long long> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string readLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string out(buffer, static_cast<std::size_t>(n));
  // A replaced executable still runs; the kernel marks its old name.
  static constexpr std::string_view deleted = " (deleted)";
  if (out.ends_with(deleted)) out.resize(out.size() - deleted.size());
  return out;
}

std::string commandName(const std::string& pid) {
  try {
    return std::string(trimSpace(base::readFile("/proc/" + pid + "/comm", 64)));
  } catch (const std::exception&) {
    return "";
  }
}

std::string pidPath(const std::string& dir) { return dir + "/" + PidFileName; }
std::string logPath(const std::string& dir) { return dir + "/" + ConnectLogName; }

std::string executablePath() {
  std::string self = readLink("/proc/self/exe");
  if (self.empty()) throw base::systemError(errno, "find the running executable");
  return self;
}

// The real and effective user of process `pid` are both root.
bool runsAsRoot(pid_t pid) {
  std::string status;
  try {
    status = base::readFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  } catch (const std::exception&) {
    return false;
  }
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream ids(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  long real = -1, effective = -1;
  return static_cast<bool>(ids >> real >> effective) && real == 0 && effective == 0;
}

// The arguments process `pid` was started with, after the program path.
std::vector<std::string> argumentsOf(pid_t pid) {
  std::string raw;
  try {
    raw = base::readFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> args;
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(raw.substr(start, end - start));
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// A handle on the process `daemon` names while it is still that daemon; empty otherwise. The handle
// is taken first and the process checked after, so the checks and every later signal concern the
// same process even if its ID is reused meanwhile.
base::UniqueFd openRecordedDaemon(const DaemonRecord& daemon) {
  if (daemon.pid <= 0) return {};
  base::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, daemon.pid, 0)));
  if (!handle) return {};
  if (processStartTime(daemon.pid) != daemon.startTime || !runsAsRoot(daemon.pid) || !runsThisProgram(daemon.pid) ||
      argumentsOf(daemon.pid) != daemonArguments(daemon.launch)) {
    return {};
  }
  return handle;
}

bool sendSignal(int handle, int signal) { return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0 || errno == ESRCH; }

// Waits until the process behind `handle` has exited, or `limit` has passed.
bool waitForExit(int handle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd entry{handle, POLLIN, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// This program's environment with the invoking user of `launch` in the sudo variables (or none).
std::vector<std::string> childEnvironment(const DaemonLaunch& launch) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("SUDO_UID=") || text.starts_with("SUDO_GID=") || text.starts_with("SUDO_USER=")) continue;
    env.emplace_back(text);
  }
  if (launch.invokerUid && launch.invokerGid) {
    env.push_back("SUDO_UID=" + std::to_string(*launch.invokerUid));
    env.push_back("SUDO_GID=" + std::to_string(*launch.invokerGid));
    if (const struct passwd* user = ::getpwuid(*launch.invokerUid)) env.push_back(std::string("SUDO_USER=") + user->pw_name);
  }
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool runsThisProgram(int pid) {
  const std::string id = std::to_string(pid);
  const std::string theirs = readLink("/proc/" + id + "/exe");
  if (!theirs.empty()) return theirs == readLink("/proc/self/exe");
  const std::string name = commandName(id);
  return !name.empty() && name == commandName("self");
}

bool daemonRunning(const std::string& dir) {
  std::string content;
  try {
    content = base::readFile(pidPath(dir), 64);
  } catch (const std::exception&) {
    return false;
  }
  const auto pid = parseDecimal(trimSpace(content));
  // A number beyond pid_t would be cut down to some other process's ID.
  if (!pid || *pid <= 0 || *pid > INT_MAX) return false;
  const bool exists = ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
  return exists && runsThisProgram(static_cast<int>(*pid));
}

bool stopDaemon(const RuntimeDir& runtime) {
  const auto daemon = runtime.load();
  if (!daemon) return false;
  const base::UniqueFd handle = openRecordedDaemon(*daemon);
  if (!handle) {
    // The daemon died without cleaning up, and its number may now be anyone's.
    runtime.forget();
    return false;
  }
  if (!sendSignal(handle.get(), SIGTERM) || !sendSignal(handle.get(), SIGCONT)) {
    const int saved = errno;
    throw domain::New(domain::CodePlatform, "signal daemon " + std::to_string(daemon->pid) + ": " + base::systemError(saved).what());
  }
  if (!waitForExit(handle.get(), StopLimit)) {
    throw domain::New(domain::CodePlatform, "tunnel daemon " + std::to_string(daemon->pid) + " did not stop within " +
                                                std::to_string(StopLimit.count() / 1000) + " seconds")
        .WithHint("its log may say why; `sudo kill -KILL " + std::to_string(daemon->pid) + "` ends it");
  }
  return true;
}

void spawnDaemon(const RuntimeDir& runtime, const DaemonLaunch& launch) {
  const std::string program = executablePath();
  const std::string log = logPath(launch.stateDir);
  std::optional<base::FileOwner> owner;
  if (launch.invokerUid && launch.invokerGid) owner = account::invokerOwner();
  base::UniqueFd logFd = base::openAppend(log, 0600, owner);

  std::vector<std::string> argv{program};
  const std::vector<std::string> args = daemonArguments(launch);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvPointers = pointersTo(argv);
  std::vector<std::string> env = childEnvironment(launch);
  std::vector<char*> envPointers = pointersTo(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, logFd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, logFd.get(), STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw base::systemError(rc, "start " + program);

  const auto deadline = std::chrono::steady_clock::now() + ComeUpLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<DaemonRecord> recorded;
    try {
      recorded = runtime.load();
    } catch (const std::exception&) {
      // Being written, or damaged: the next look decides.
    }
    if (recorded && recorded->pid == child && processStartTime(child) == recorded->startTime) {
      cmd::writeOut("tunnel is resident in the background (pid " + std::to_string(child) + ", log " + log + ")\n");
      cmd::writeOut("it follows config changes and rotates endpoints on failure; `tarnwick disconnect` stops it\n");
      return;
    }
    int status = 0;
    // Our own child stays a zombie, which signal 0 still reaches, until it is reaped.
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(ComeUpPoll);
  }
  std::string text;
  try {
    const base::ScopedFsIdentity asInvoker(owner);
    text = base::readFile(log);
  } catch (const std::exception&) {
    // Without its log the failure is still reported, with an empty tail.
  }
  if (text.size() > LogTailBytes) text = text.substr(text.size() - LogTailBytes);
  throw base::Error("background tunnel did not come up; recent log:\n" + text);
}

int restartRecordedDaemons() {
  int restarted = 0;
  // Only root starts and stops the daemons, whose records only root may read.
  if (::geteuid() != 0) return restarted;
  for (const std::string& device : recordedDevices()) {
    const RuntimeDir runtime(device);
    const base::UniqueFd lock = runtime.lockStart(DaemonLockPatience);
    const auto daemon = runtime.load();
    if (!daemon || !stopDaemon(runtime)) continue;
    if (restarted == 0) cmd::writeOut("restarting the tunnel daemon on the new version\n");
    spawnDaemon(runtime, daemon->launch);
    ++restarted;
  }
  return restarted;
}

DaemonPresence::DaemonPresence(const RuntimeDir& runtime, DaemonLaunch launch)
    : runtime_(runtime), launch_(std::move(launch)) {}

void DaemonPresence::announce() {
  const auto started = processStartTime(::getpid());
  if (!started) throw base::Error("read this process's start time");
  runtime_.record(DaemonRecord{::getpid(), *started, launch_});
  announced_ = true;
  base::writeFileAtomic(launch_.stateDir, PidFileName, std::to_string(::getpid()), 0600, account::invokerOwner());
}

DaemonPresence::~DaemonPresence() {
  if (!announced_) return;
  runtime_.forget();
  try {
    base::removeFile(pidPath(launch_.stateDir), account::invokerOwner());
  } catch (const std::exception&) {
    // A pid file left behind reads as a daemon that died, which the status and doctor say as such.
  }
}

}  // namespace tunnel
