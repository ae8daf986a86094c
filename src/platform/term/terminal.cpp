// Terminal test and raw mode.
#include "platform/term/terminal.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/term/raw_signals.hpp"

namespace term {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

RawMode::RawMode(int fd) : fd_(fd) { enter(nullptr); }

RawMode::RawMode(int fd, RestoreOnSignal onSignal) : fd_(fd) { enter(&onSignal); }

void RawMode::enter(const RestoreOnSignal* onSignal) {
  if (::tcgetattr(fd_, &saved_) != 0) throw base::systemError(errno, "tcgetattr");
  // Armed before the switch, so that no signal can find the terminal raw without a handler.
  if (onSignal) handlesSignals_ = detail::armSignalRestore(fd_, saved_, onSignal->fd, onSignal->notice);
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) {
    const int err = errno;
    if (handlesSignals_) detail::disarmSignalRestore();
    throw base::systemError(err, "tcsetattr");
  }
}

RawMode::~RawMode() {
  // Interrupted by a signal that was caught elsewhere: try again, a terminal left raw is unusable.
  while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {
  }
  // Only now: a signal before this line still finds the handler that restores.
  if (handlesSignals_) detail::disarmSignalRestore();
}

}  // namespace term
