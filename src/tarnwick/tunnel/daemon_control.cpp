// The daemon's pid file, its recorded arguments, and starting it detached and recognising that it
// came up.
#include "tarnwick/tunnel/daemon_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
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

constexpr auto comeUpLimit = std::chrono::seconds(15);
constexpr auto comeUpPoll = std::chrono::milliseconds(300);
constexpr std::size_t logTailBytes = 600;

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

bool signalDaemon(const std::string& dir) {
  std::string content;
  try {
    content = base::readFile(pidPath(dir), 64);
  } catch (const std::exception&) {
    if (base::chainHasErrno(std::current_exception(), ENOENT)) return false;
    throw domain::New(domain::CodePlatform, std::string("pid file is corrupt: ") + base::errorText(std::current_exception()))
        .WithHint("remove " + pidPath(dir) + " when no tunnel daemon is running");
  }
  const auto pid = parseDecimal(content);
  if (!pid || *pid > INT_MAX) {
    throw domain::New(domain::CodePlatform, "pid file is corrupt: " + cmd::quote(content) + " is not a process ID")
        .WithHint("remove " + pidPath(dir) + " when no tunnel daemon is running");
  }
  if (*pid <= 0) return false;
  const pid_t target = static_cast<pid_t>(*pid);
  if (::kill(target, 0) != 0 && errno == ESRCH) return true;
  // A number recorded by a daemon that has since died may now belong to any other process.
  if (!runsThisProgram(target)) return true;
  if (::kill(target, SIGTERM) == 0 || errno == ESRCH) return true;
  const int saved = errno;
  throw domain::New(saved == EPERM ? domain::CodePermission : domain::CodePlatform,
                    "signal daemon " + std::to_string(target) + ": " + base::systemError(saved).what());
}

void saveDaemonArgs(const std::string& dir, const std::vector<std::string>& args) {
  base::writeFileAtomic(dir, DaemonArgsFileName, nlohmann::json(args).dump(), 0600, account::invokerOwner());
}

std::vector<std::string> loadDaemonArgs(const std::string& dir) {
  const std::string text = base::readFile(dir + "/" + DaemonArgsFileName);
  std::vector<std::string> args;
  try {
    args = nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    throw base::Error("daemon arguments are not a JSON list of strings");
  }
  if (args.empty()) throw base::Error("no recorded daemon arguments");
  return args;
}

void spawnDaemonWith(const std::string& dir, const std::vector<std::string>& args) {
  const std::string program = executablePath();
  saveDaemonArgs(dir, args);
  const std::string log = logPath(dir);
  base::UniqueFd logFd = base::openAppend(log, 0600, account::invokerOwner());

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvPointers;
  for (std::string& arg : argv) argvPointers.push_back(arg.data());
  argvPointers.push_back(nullptr);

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
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argvPointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw base::systemError(rc, "start " + program);

  const auto deadline = std::chrono::steady_clock::now() + comeUpLimit;
  const std::string want = std::to_string(child);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string recorded;
    try {
      recorded = base::readFile(pidPath(dir), 64);
    } catch (const std::exception&) {
    }
    if (recorded == want) {
      cmd::writeOut("tunnel is resident in the background (pid " + want + ", log " + log + ")\n");
      cmd::writeOut("it follows config changes and rotates endpoints on failure; `tarnwick disconnect` stops it\n");
      return;
    }
    int status = 0;
    // Our own child stays a zombie, which signal 0 still reaches, until it is reaped.
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(comeUpPoll);
  }
  std::string text;
  try {
    text = base::readFile(log);
  } catch (const std::exception&) {
  }
  if (text.size() > logTailBytes) text = text.substr(text.size() - logTailBytes);
  throw base::Error("background tunnel did not come up; recent log:\n" + text);
}

void respawnDaemon(const std::string& dir) {
  std::vector<std::string> args;
  try {
    args = loadDaemonArgs(dir);
  } catch (const std::exception&) {
    cmd::writeOut("note: reconnecting with default options (this daemon predates argument recording)\n");
    args = {"connect", "--foreground"};
  }
  spawnDaemonWith(dir, args);
}

}  // namespace tunnel
