// A pseudo-terminal for tests of hidden input: the slave side is the terminal a program reads, the
// master side is the user's keyboard and screen.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

class Pty {
 public:
  Pty();  // throws std::system_error
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Waits until the terminal's echo is off, which is when a reader of hidden input is ready for
  // keys; false after `timeout`.
  bool waitForEchoOff(std::chrono::milliseconds timeout) const;
  // Types on the keyboard.
  void type(const std::string& keys) const;
  // What appeared on the screen within `wait`.
  std::string screen(std::chrono::milliseconds wait) const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace testsupport
