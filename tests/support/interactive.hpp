// A child process driven like a user at a terminal: read what it printed up to a prompt, then type the
// next answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace testsupport {

class Interactive {
 public:
  Interactive(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Interactive();
  Interactive(const Interactive&) = delete;
  Interactive& operator=(const Interactive&) = delete;

  // Reads standard output until `text` appears after what earlier calls consumed; false on end of
  // output or timeout. Everything read stays in the final result.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes `text` to the child's standard input.
  void type(const std::string& text);
  // Closes standard input, collects the rest of the output and the exit status (SIGKILL after `timeout`).
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Reads whatever is ready on stdout and stderr within `wait`; false when both have ended.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::size_t consumed_ = 0;
  ProcessResult result_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace testsupport
