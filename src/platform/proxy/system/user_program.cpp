// Settings programs run as the desktop's user. Everything the child needs is prepared before fork, so
// that between fork and exec it calls only functions that are safe in a child of a threaded process.
#include "platform/proxy/system/user_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/base/error.hpp"

namespace proxy {

namespace {

// Finds the account behind this process, locates a program and runs it as a given account,
// collecting what it prints. Account lookups end here, where the C library's record is copied into
// strings of our own. runAsUser forks a child whose output comes back through two pipes, reads
// both until they close, then reaps the child. One deadline covers both phases, and no state is
// kept between calls.
std::optional<DesktopUser> fromPasswd(const passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  return DesktopUser{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
}

// The strings in pw point into buffer, so they must be copied before this returns. A failed lookup
// and an unknown uid both come back as nothing.
std::optional<DesktopUser> userById(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return fromPasswd(found);
}

std::optional<DesktopUser> userByName(const char* name) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return fromPasswd(found);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<DesktopUser> invokingUser() {
  if (::geteuid() == 0) {
    // Read only as root, since an ordinary process can carry any value here.
    if (const char* sudoUid = std::getenv("SUDO_UID")) {
      const std::string_view text(sudoUid);
      uid_t uid = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
      // The whole text must be a number: 1000 is looked up, while 1000x falls through to
      // SUDO_USER. A valid number settles it, even when that uid has no account.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return userById(uid);
    }
    if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser != nullptr && *sudoUser != '\0') return userByName(sudoUser);
  }
  return userById(::getuid());
}

std::optional<std::string> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat st {};
    // The program may run as another user, so the execute bit for others is what counts: mode 0755
    // is found, 0750 is passed over.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH) != 0) return path;
  }
  return std::nullopt;
}

ProgramResult runAsUser(const DesktopUser& user, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const bool drop = ::geteuid() == 0 && user.uid != 0;
  std::vector<gid_t> groups(64);
  if (drop) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      // The failed call left the needed size in count: for 70 groups, 64 entries are too few and
      // the second call gets room for 70.
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw base::systemError(errno, "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw base::systemError(e, "pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The copies made by dup2 stay open across exec, while the pipe ends themselves close there.
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err[1], STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    // Groups and gid go before uid, because after setuid the child may no longer change them. A
    // failure ends the child with status 126, which the caller sees as an ordinary exit status.
    if (drop && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(err[0]);
    throw base::systemError(e, "fork");
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int outFd = out[0];
  int errFd = err[0];
  bool timedOut = false;
  while (outFd >= 0 || errFd >= 0) {
    // Rounded down, so 0.6 ms left counts as none; a negative value would make poll wait without
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        closeFd(i == 0 ? outFd : errFd);
      } else if (i == 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      } else if (result.err.size() < 4096) {
        // Once the cap is reached, further bytes are still read and then dropped, since a full
        // pipe would block the child.
        result.err.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  closeFd(outFd);
  closeFd(errFd);
  // The output has ended; the program still gets what is left of its time to exit.
  int status = 0;
  pid_t waited = 0;
  while (!timedOut && (waited = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
    } else {
      ::usleep(10'000);
    }
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (waited == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace proxy
