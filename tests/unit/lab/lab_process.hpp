// Runs the built tarnwick-lab program as a child process for tests, in a temporary folder that is
// removed afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace labtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

class LabProcess {
 public:
  // Starts `tarnwick-lab args...` (without TARNWICK_AGENT_SOCKET in its environment), standard error
  // going to stderrPath, and waits up to ten seconds for the first line on its standard output
  // (empty when it exits or stays silent).
  LabProcess(const std::vector<std::string>& args, const std::string& stderrPath);
  ~LabProcess();
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;

  const std::string& firstLine() const { return firstLine_; }
  // Sends the signal and returns the wait status; -1 when the process did not end within ten seconds.
  int stop(int signal);
  // Waits up to ten seconds for the process to end by itself and returns its wait status (-1 on timeout).
  int wait();

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string firstLine_;
};

std::string readFile(const std::string& path);

}  // namespace labtest
