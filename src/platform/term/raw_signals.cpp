// Restoring a raw terminal when the process is killed. The handler only calls async-signal-safe
// functions (tcsetattr, write, sigaction, raise) on data fixed before it was installed.
#include "platform/term/raw_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace term::detail {
namespace {

// The signals whose default action ends the process (SIGKILL cannot be caught), the real-time ones
// included.
bool endsProcess(int sig) {
  switch (sig) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
    case SIGFPE: case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM:
    case SIGSTKFLT: case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGIO: case SIGPWR:
    case SIGSYS:
      return true;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

// Written before the handlers are installed and read only by them (or after they are gone).
volatile sig_atomic_t armed = 0;
int terminalFd = -1;
termios savedSettings{};
int noticeFd = -1;
char notice[64];
std::size_t noticeLen = 0;
struct sigaction previous[NSIG];
bool taken[NSIG];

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
  for (int sig = 1; sig < NSIG; ++sig) {
    if (endsProcess(sig)) sigaddset(&handler.sa_mask, sig);
  }
  // Only signals that would end the process now are taken over: one that is ignored stays ignored,
  // and one with a handler of its own (a sanitizer's, say) keeps it.
  for (int sig = 1; sig < NSIG; ++sig) {
    taken[sig] = false;
    if (!endsProcess(sig) || ::sigaction(sig, nullptr, &previous[sig]) != 0) continue;
    if (previous[sig].sa_handler != SIG_DFL) continue;
    taken[sig] = ::sigaction(sig, &handler, nullptr) == 0;
  }
  armed = 1;
  return true;
}

void disarmSignalRestore() {
  if (!armed) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (taken[sig]) ::sigaction(sig, &previous[sig], nullptr);
  }
  armed = 0;
}

}  // namespace term::detail
