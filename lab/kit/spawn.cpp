// posix_spawn with file actions: the child is set up without running any code of ours after fork,
// which is the safe way to start processes from a program with several threads.
#include "kit/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace lab {
namespace {

std::system_error failure(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attrs_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attrs_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attrs_;
};

// Children start in a session of their own with an empty signal mask and default handlers: what the
// server ignores (SIGPIPE) or blocks is no business of theirs.
void ownSession(SpawnSetup& setup) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attrs_, &none);
  posix_spawnattr_setsigdefault(&setup.attrs_, &all);
  posix_spawnattr_setflags(&setup.attrs_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Standard input from /dev/null, standard error joined to standard output, nothing else inherited.
void standardStreams(SpawnSetup& setup) {
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
}

void appendOutputTo(SpawnSetup& setup, const std::string& logPath) {
  posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (const std::string& entry : strings) list.push_back(const_cast<char*>(entry.c_str()));
  list.push_back(nullptr);
  return list;
}

// The child stays a zombie until we reap it, so its pid cannot be reused before this call.
// Through syscall(): the C library's declaration of pidfd_open is not usable from C++ here.
ChildProcess withPidfd(pid_t pid) {
  ChildProcess child;
  child.pid = pid;
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd < 0) {
    const int saved = errno;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw failure(saved, "pidfd_open");
  }
  return child;
}

int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

}  // namespace

ChildProcess spawnShell(const std::string& command, const std::string& cwd, const std::string& logPath,
                        const std::vector<std::string>& env) {
  // Checked here for a clear message; posix_spawn would only report ENOENT, as for a missing shell.
  struct stat info {};
  if (stat(cwd.c_str(), &info) != 0) throw failure(errno, "working directory " + cwd);
  if (!S_ISDIR(info.st_mode)) throw failure(ENOTDIR, "working directory " + cwd);

  SpawnSetup setup;
  appendOutputTo(setup, logPath);
  standardStreams(setup);
  posix_spawn_file_actions_addchdir_np(&setup.actions_, cwd.c_str());
  ownSession(setup);

  std::vector<char*> envp = pointers(env);
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, shell, &setup.actions_, &setup.attrs_, argv, envp.data());
  if (rc != 0) throw failure(rc, "start /bin/sh");
  return withPidfd(pid);
}

ChildProcess spawnProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  SpawnSetup setup;
  appendOutputTo(setup, logPath);
  standardStreams(setup);
  ownSession(setup);
  std::vector<char*> args = pointers(argv);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv.at(0).c_str(), &setup.actions_, &setup.attrs_, args.data(), environ);
  if (rc != 0) throw failure(rc, "start " + argv[0]);
  return withPidfd(pid);
}

std::optional<int> tryReap(ChildProcess& child) {
  if (child.pidfd < 0) return std::nullopt;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  close(child.pidfd);
  child.pidfd = -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::optional<int> waitReap(ChildProcess& child, std::chrono::milliseconds timeout) {
  if (child.pidfd >= 0) {
    pollfd ready{child.pidfd, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
    }
  }
  return tryReap(child);
}

void signalGroup(const ChildProcess& child, int signal) {
  if (child.pidfd >= 0) kill(-child.pid, signal);
}

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw failure(errno, "pipe");
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, pipeFds[1], STDOUT_FILENO);
  standardStreams(setup);
  ownSession(setup);
  std::vector<char*> args = pointers(argv);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv.at(0).c_str(), &setup.actions_, &setup.attrs_, args.data(), environ);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw failure(rc, "start " + argv[0]);
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = killed ? 1 : ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // Its output may be held open by children it left behind: the whole group goes.
      kill(-pid, SIGKILL);
      killed = true;
    }
    char buffer[4096];
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  result.status = statusOf(waitStatus);
  return result;
}

}  // namespace lab
