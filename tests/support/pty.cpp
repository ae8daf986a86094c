// Pseudo-terminal pairs through posix_openpt.
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace testsupport {

// Opens a pseudo-terminal and plays its user through the master side. The slave can be opened only
// after grantpt and unlockpt, and O_NOCTTY keeps either side from becoming the test's controlling
// terminal. For hidden input, call waitForEchoOff before type, then read the result with screen.
Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  }
  const char* name = ptsname(master_);
  slave_ = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave_ < 0) throw std::system_error(errno, std::generic_category(), "open pty slave");
}

Pty::~Pty() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool Pty::waitForEchoOff(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    termios t{};
    // Echo is a setting of the terminal itself, so a change made by another process shows through
    // this descriptor.
    if (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Pty::type(const std::string& keys) const {
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    // An interrupted write is repeated, and a partial one resumes at `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write pty");
    done += static_cast<std::size_t>(n);
  }
}

std::string Pty::screen(std::chrono::milliseconds wait) const {
  std::string out;
  pollfd fd{master_, POLLIN, 0};
  // Every poll waits afresh: with 100 ms and output every 50 ms, reading goes on until 100 ms pass
  // in silence.
  while (poll(&fd, 1, static_cast<int>(wait.count())) > 0 && (fd.revents & POLLIN)) {
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace testsupport
