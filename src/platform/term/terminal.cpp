// Terminal test and raw mode.
#include "platform/term/terminal.hpp"

#include <unistd.h>

#include <cerrno>

namespace term {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

RawMode::RawMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) throw base::systemError(errno, "tcgetattr");
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) throw base::systemError(errno, "tcsetattr");
}

RawMode::~RawMode() {
  // Interrupted by a signal that was caught elsewhere: try again, a terminal left raw is unusable.
  while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
  }
}

}  // namespace term
