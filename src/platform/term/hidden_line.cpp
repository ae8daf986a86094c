// Reading a line without echo. Canonical mode would cut a line at the line discipline's buffer size
// (4095 bytes on Linux) without telling anyone, which would corrupt a pasted secret, so the line is
// assembled here from single bytes in raw mode.
#include <unistd.h>

#include <cerrno>

#include "platform/base/utf8.hpp"
#include "platform/term/terminal.hpp"

namespace term {
namespace {

// Removes the last character: a whole UTF-8 sequence, or one byte of a malformed one.
void eraseLastChar(std::string& line) {
  if (!line.empty()) line.resize(line.size() - base::decodeLastRune(line).width);
}

// A control key of the terminal's settings; a disabled key matches nothing.
bool isKey(unsigned char c, cc_t key) { return key != _POSIX_VDISABLE && c == key; }

}  // namespace

std::string readHiddenLine(int fd) {
  // Killed while a secret is typed, the process still hands back a terminal that echoes, on a new line.
  RawMode raw(fd, RestoreOnSignal{fd, "\r\n"});
  const cc_t* keys = raw.saved().c_cc;
  std::string line;
  for (;;) {
    unsigned char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::systemError(errno, "read");
    }
    if (n == 0) throw base::Error("EOF");
    if (c == '\r' || c == '\n') return line;
    if (isKey(c, keys[VINTR])) throw Interrupted();
    if (isKey(c, keys[VEOF])) {
      if (line.empty()) throw base::Error("EOF");
      continue;
    }
    if (isKey(c, keys[VERASE]) || c == 0x7f || c == '\b') {
      eraseLastChar(line);
    } else if (isKey(c, keys[VKILL])) {
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace term
