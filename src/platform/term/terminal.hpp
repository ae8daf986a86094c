// Terminal control for interactive input: whether a descriptor is a terminal, raw mode that is
// always put back, and reading a line without echo.
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace term {

// True when fd refers to a terminal.
bool isTerminal(int fd);

// What a raw terminal gets when the process is ended by a signal (any whose default action ends the
// process and that nothing else handles or ignores: SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, ...)
// before RawMode is destroyed: its previous settings back and `notice` (at most 63 bytes, such as a
// sequence that shows the cursor again) written to `fd`; then the process ends by that signal as it
// would have without RawMode. SIGKILL cannot be caught.
struct RestoreOnSignal {
  int fd;
  std::string_view notice;
};

// Switches the terminal on fd to raw mode (no echo, no line editing, no signal keys, bytes as
// typed) and restores the previous settings on destruction. Throws std::system_error when fd is not
// a terminal or its settings cannot be changed.
class RawMode {
 public:
  explicit RawMode(int fd);
  // The same, and restored on a fatal signal too while this object lives. Only one RawMode at a time
  // holds the signal handlers; a nested one leaves them to the outer.
  RawMode(int fd, RestoreOnSignal onSignal);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // The settings that were in force before, as the destructor puts them back.
  const termios& saved() const { return saved_; }

 private:
  void enter(const RestoreOnSignal* onSignal);

  int fd_;
  termios saved_{};
  bool handlesSignals_ = false;
};

// The user pressed the interrupt key (normally Ctrl-C) while a line was being read.
class Interrupted : public base::Error {
 public:
  Interrupted() : base::Error("interrupted") {}
};

// Reads one line typed at the terminal on fd without showing it, and returns it without its
// terminator. The line is read byte by byte rather than through the terminal's line discipline, so
// it has no length limit; the terminal's erase (also Backspace) and kill keys edit it. The interrupt
// key throws Interrupted; the end-of-file key on an empty line, or the terminal going away, throws
// base::Error "EOF". The terminal's settings are restored in every case. Throws std::system_error
// for a failed read or a descriptor that is not a terminal.
std::string readHiddenLine(int fd);

}  // namespace term
