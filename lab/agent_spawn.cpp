// posix_spawn with file actions: the child is set up without running any code of ours after fork,
// which is the safe way to start processes from a program with several threads.
#include "lab/agent_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

}  // namespace

ChildProcess spawnShell(const std::string& command, const std::string& cwd, const std::string& logPath,
                        const std::vector<std::string>& env) {
  // Checked here for a clear message; posix_spawn would only report ENOENT, as for a missing shell.
  struct stat info {};
  if (stat(cwd.c_str(), &info) != 0) throw failure(errno, "working directory " + cwd);
  if (!S_ISDIR(info.st_mode)) throw failure(ENOTDIR, "working directory " + cwd);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&setup.actions_, cwd.c_str());
  // The agent's sockets and files are not the user's business.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attrs_, &none);
  posix_spawnattr_setsigdefault(&setup.attrs_, &all);
  posix_spawnattr_setflags(&setup.attrs_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};

  ChildProcess child;
  const int rc = posix_spawn(&child.pid, shell, &setup.actions_, &setup.attrs_, argv, envp.data());
  if (rc != 0) throw failure(rc, "start /bin/sh");
  // The child stays a zombie until we reap it, so its pid cannot be reused before this call.
  // Through syscall(): the C library's declaration of pidfd_open is not usable from C++ here.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (child.pidfd < 0) {
    const int saved = errno;
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    throw failure(saved, "pidfd_open");
  }
  return child;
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

void signalGroup(const ChildProcess& child, int signal) {
  if (child.pidfd >= 0) kill(-child.pid, signal);
}

}  // namespace lab
