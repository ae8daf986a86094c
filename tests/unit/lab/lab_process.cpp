// Child-process handling for the lab tests: posix_spawn with a pipe for the ready line.
#include "lab_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Spawns the lab binary with standard output on a pipe and standard error in a file, then blocks
// until a first line, end of stream or a deadline. The object keeps the pid and the pipe's read
// end; wait() gives up the pid once the child is reaped, and the destructor kills and reaps a
// child that still has one.
extern char** environ;

namespace labtest {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-lab-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

LabProcess::LabProcess(const std::vector<std::string>& args, const std::string& stderrPath) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses close-on-exec, while both original pipe descriptors
  // vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argvText{TW_LAB_BINARY};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers borrow from argvText, which must not change before the spawn.
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** var = environ; *var != nullptr; ++var) {
    // 22 is the length of the name with its "=", so longer names sharing the prefix stay.
    if (std::strncmp(*var, "TARNWICK_AGENT_SOCKET=", 22) != 0) envp.push_back(*var);
  }
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, TW_LAB_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, a child's exit could never show as end of stream.
  close(pipeFds[1]);
  stdout_ = pipeFds[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{stdout_, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char c;
    if (read(stdout_, &c, 1) != 1 || c == '\n') break;
    firstLine_.push_back(c);
  }
}

LabProcess::~LabProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

int LabProcess::stop(int signal) {
  kill(pid_, signal);
  return wait();
}

int LabProcess::wait() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting the reaped pid stops the destructor from signalling a process that reuses the
      // number.
      pid_ = -1;
      // This is the raw wait status: exit code 3 arrives as 768 on Linux, so callers need
      // WIFEXITED and WEXITSTATUS.
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace labtest
