// Runs a program as a real child process and collects what it printed and how it ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  std::chrono::milliseconds elapsed{0};
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> unsetEnv;
  std::string input;  // written to standard input, which is then closed
  std::chrono::seconds timeout{60};
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// This process's environment as "NAME=value" entries, with `unset` removed and `set` applied.
std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& set,
                                  const std::vector<std::string>& unset);

// True while process `pid` exists and has not ended (a zombie counts as ended).
bool processAlive(pid_t pid);

// A child started with pipes on its three standard streams; the parent's ends of them.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` (a bare name is looked up on PATH) with this process's environment less
// `unsetEnv` plus `env`. Throws std::runtime_error when it cannot be started.
PipedChild spawnPiped(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unsetEnv);

struct BackgroundOptions {
  std::vector<std::string> unsetEnv;  // removed from the inherited environment
  std::string stderrPath;             // standard error goes to this file when set; inherited otherwise
};

// A child that keeps running until stop(): its standard output is read line by line.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const BackgroundOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output, without its newline; nullopt on EOF or timeout.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
  // Reads standard output until a line starting with `prefix` arrives; false on EOF or timeout.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Sends `signalNumber` and waits; SIGKILL after five seconds. Returns the exit status (128 + signal when killed).
  int stop(int signalNumber = SIGTERM);
  // Waits for the child to end by itself; returns its exit status, or -1 when it still runs after `timeout`.
  int wait(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::string buffered_;
};

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testsupport
