// The program run on a pseudo-terminal the way a person meets the menu: its three standard streams
// are the terminal, the test types keys and reads the screen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/pty.hpp"

namespace menutest {

struct MenuOptions {
  std::vector<std::string> args;                         // after the program name
  std::vector<std::pair<std::string, std::string>> env;  // on top of the inherited environment
  std::vector<std::string> unsetEnv;
  bool asNobody = false;  // run as user and group 65534
};

class MenuSession {
 public:
  explicit MenuSession(const MenuOptions& options);
  ~MenuSession();
  MenuSession(const MenuSession&) = delete;
  MenuSession& operator=(const MenuSession&) = delete;

  // Reads the screen until `text` appears after what earlier waits consumed; false on timeout.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the next complete menu screen (up to its footer) and returns it as printed.
  std::string nextMenu();
  void type(const std::string& keys) const { pty_.type(keys); }
  // Types a long text at once, as a paste does, reading the screen meanwhile so that neither side
  // waits for the other; false when it is not all taken within `timeout`.
  bool paste(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything printed so far, and how much of it earlier waits consumed.
  const std::string& all() const { return all_; }
  std::size_t consumed() const { return consumed_; }
  // Waits for the program to end; its exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  // The terminal's settings as `stty -g` prints them: now, and before the program started.
  std::string sttySettings() const;
  const std::string& sttyAtStart() const { return sttyAtStart_; }

 private:
  // Appends what the screen shows within `wait` to all_.
  void readSome(std::chrono::milliseconds wait);

  testsupport::Pty pty_;
  pid_t pid_ = -1;
  std::string sttyAtStart_;
  std::string all_;
  std::size_t consumed_ = 0;
};

// A screen as plain text: escape sequences removed, "\r\n" made "\n".
std::string plainText(const std::string& screen);

}  // namespace menutest
