// Restoring a raw terminal when the process is killed. The handler only calls async-signal-safe
// functions (tcsetattr, write, sigaction, raise) on data fixed before it was installed.
#include "platform/term/raw_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace term::detail {
namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written before the handlers are installed and read only by them (or after they are gone).
volatile sig_atomic_t armed = 0;
int terminalFd = -1;
termios savedSettings{};
int noticeFd = -1;
char notice[64];
std::size_t noticeLen = 0;
struct sigaction previous[std::size(watched)];

void restoreAndDie(int sig) {
  ::tcsetattr(terminalFd, TCSANOW, &savedSettings);
  if (noticeLen > 0) {
    const ssize_t n = ::write(noticeFd, notice, noticeLen);
    (void)n;
  }
  // The signal is blocked while this handler runs; with its default action back in place, it ends the
  // process as soon as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

bool armSignalRestore(int fd, const termios& saved, int outFd, std::string_view text) {
  if (armed) return false;
  terminalFd = fd;
  savedSettings = saved;
  noticeFd = outFd;
  noticeLen = std::min(text.size(), sizeof notice - 1);
  std::memcpy(notice, text.data(), noticeLen);
  struct sigaction handler {};
  handler.sa_handler = restoreAndDie;
  sigemptyset(&handler.sa_mask);
  for (int sig : watched) sigaddset(&handler.sa_mask, sig);
  for (std::size_t i = 0; i < std::size(watched); ++i) ::sigaction(watched[i], &handler, &previous[i]);
  armed = 1;
  return true;
}

void disarmSignalRestore() {
  if (!armed) return;
  for (std::size_t i = 0; i < std::size(watched); ++i) ::sigaction(watched[i], &previous[i], nullptr);
  armed = 0;
}

}  // namespace term::detail
