// Running the program on a pseudo-terminal for the menu tests.
#include "menu_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace menutest {
namespace {

// The last bytes of a drawn menu; nextMenu() takes a screen as complete once they have arrived.
constexpr const char* footerEnd = "q to quit\033[0m\r\n";

// The pointers refer into `strings`, which must outlive them unchanged; the closing null marks the
// end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

MenuSession::MenuSession(const MenuOptions& options) : sttyAtStart_(sttySettings()) {
  std::vector<std::string> argv;
  if (options.asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(TW_TARNWICK_BINARY);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = testsupport::buildEnv(options.env, options.unsetEnv);
  // Built before the fork, so the child has nothing left to allocate and only makes system calls.
  auto argp = pointers(argv);
  auto envp = pointers(env);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setsid();
    for (int fd = 0; fd < 3; ++fd) ::dup2(pty_.slave(), fd);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
}

MenuSession::~MenuSession() {
  // wait() sets pid_ to -1 once it has reaped the child; kill with -1 would signal every process
  // it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool MenuSession::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches everything unconsumed again after each read, so a text split between two reads is
    // still found.
    const auto at = all_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    readSome(left);
  }
}

void MenuSession::readSome(std::chrono::milliseconds wait) {
  pollfd fd{pty_.master(), POLLIN, 0};
  // Returns without data on a timeout, so callers loop against their own deadline.
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0 || !(fd.revents & POLLIN)) return;
  char buf[4096];
  const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
  if (n > 0) all_.append(buf, static_cast<std::size_t>(n));
}

bool MenuSession::paste(const std::string& text, std::chrono::milliseconds timeout) {
  // Writes never block here: a program blocked on its own output would never take the rest.
  const int flags = ::fcntl(pty_.master(), F_GETFL);
  ::fcntl(pty_.master(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  bool failed = false;
  while (done < text.size() && !failed && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pty_.master(), POLLIN | POLLOUT, 0};
    // The short wait lets the loop check its deadline even when the terminal is neither readable
    // nor writable.
    if (::poll(&fd, 1, 20) <= 0) continue;
    if (fd.revents & POLLIN) readSome(std::chrono::milliseconds(0));
    if (fd.revents & POLLOUT) {
      // May take only part of the text; `done` marks where the next write goes on.
      const ssize_t n = ::write(pty_.master(), text.data() + done, text.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      failed = n < 0 && errno != EINTR && errno != EAGAIN;
    }
  }
  ::fcntl(pty_.master(), F_SETFL, flags);
  return done == text.size();
}

std::string MenuSession::nextMenu() {
  const std::size_t from = consumed_;
  if (!waitFor(footerEnd)) return "(no menu within the time limit; printed: " + all_.substr(from) + ")";
  const std::string printed = all_.substr(from, consumed_ - from);
  // Cuts off what was printed before the last clear, such as command output or the echo of an
  // answer.
  const auto start = printed.rfind("\033[H\033[2J");
  return start == std::string::npos ? printed : printed.substr(start);
}

int MenuSession::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // pid_ stays set here, so the destructor still kills and reaps the program.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // Keep the screen drained so that a program with output left to write can finish.
    readSome(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // Output written just before the exit may still wait in the terminal.
  readSome(std::chrono::milliseconds(50));
  // An end by SIGTERM (15) gives 143, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string MenuSession::sttySettings() const {
  const char* name = ::ptsname(pty_.master());
  const auto r = testsupport::runProcess("stty", {"-g", "-F", name ? name : "/nonexistent"});
  return r.status == 0 ? r.out : "stty failed: " + r.err;
}

std::string plainText(const std::string& screen) {
  std::string out;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\033' && i + 1 < screen.size() && screen[i + 1] == '[') {
      // Skips to the sequence's final byte, which the loop's own ++i then passes:
      // "\033[7mHi\033[0m\r\n" becomes "Hi\n". A sequence cut off at the end of the screen is
      // dropped.
      i += 2;
      while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) ++i;
      continue;
    }
    if (screen[i] == '\r') continue;
    out.push_back(screen[i]);
  }
  return out;
}

}  // namespace menutest
