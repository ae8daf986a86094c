// Key classification for raw-mode input.
#include "platform/term/keys.hpp"

#include <unistd.h>

#include <cerrno>

namespace term {

Key classifyKey(std::string_view bytes) {
  if (bytes.empty()) return {keyQuit, 0};
  const char first = bytes[0];
  if (first == '\x1b') {
    if (bytes.size() < 3 || bytes[1] != '[') return {keyQuit, 0};
    if (bytes[2] == 'A') return {keyUp, 0};
    if (bytes[2] == 'B') return {keyDown, 0};
    return {keyOther, 0};
  }
  switch (first) {
    case '\r':
    case '\n':
      return {keyEnter, 0};
    case '\x03':
    case '\x04':
    case 'q':
      return {keyQuit, 0};
    case 'j':
      return {keyDown, 0};
    case 'k':
      return {keyUp, 0};
    default:
      break;
  }
  if (first >= '1' && first <= '9') return {keyDigit, first};
  return {keyOther, 0};
}

Key readKey(int fd) {
  char buf[3];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return classifyKey(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

}  // namespace term
