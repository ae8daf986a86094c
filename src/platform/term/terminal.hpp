// Terminal control for interactive input: whether a descriptor is a terminal, raw mode that is
// always put back, and reading a line without echo.
#pragma once

#include <termios.h>

#include <string>

#include "platform/base/error.hpp"

namespace term {

// True when fd refers to a terminal.
bool isTerminal(int fd);

// Switches the terminal on fd to raw mode (no echo, no line editing, no signal keys, bytes as
// typed) and restores the previous settings on destruction. Throws std::system_error when fd is not
// a terminal or its settings cannot be changed.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // The settings that were in force before, as the destructor puts them back.
  const termios& saved() const { return saved_; }

 private:
  int fd_;
  termios saved_{};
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
