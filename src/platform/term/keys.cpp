// Key classification for raw-mode input.
#include "platform/term/keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace term {
namespace {

// How long the rest of an escape sequence may lag behind its first byte: a terminal sends a key's
// sequence at once, so a lone escape is a key of its own; a paste cut between two reads is given time.
constexpr int SequenceWaitMs = 50;
// Longer control sequences than this are nothing a list picker knows; the rest of one is left unread.
constexpr std::size_t MaxSequence = 16;

// Whether fd has a byte (or its end, or an error) to deliver within `waitMs`.
bool readable(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, waitMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// One byte from fd; nothing at the end of input or on a failed read.
std::optional<char> readByte(int fd) {
  char c;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return c;
}

// The next byte of an escape sequence, when one comes in time.
std::optional<char> sequenceByte(int fd) {
  if (!readable(fd, SequenceWaitMs)) return std::nullopt;
  return readByte(fd);
}

}  // namespace

Key classifyKey(std::string_view bytes) {
  if (bytes.empty()) return {keyQuit, 0};
  const char first = bytes[0];
  if (first == '\x1b') {
    if (bytes.size() < 3 || bytes[1] != '[') return {keyQuit, 0};
    if (bytes == "\x1b[A") return {keyUp, 0};
    if (bytes == "\x1b[B") return {keyDown, 0};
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
  const auto first = readByte(fd);
  if (!first) return {keyQuit, 0};
  std::string bytes(1, *first);
  if (*first == '\x1b') {
    // ESC [ starts a control sequence: parameter and intermediate bytes up to a final byte in
    // '@'..'~', taken whole so that none of its bytes counts as a key of its own.
    if (const auto second = sequenceByte(fd)) {
      bytes.push_back(*second);
      while (*second == '[' && bytes.size() < MaxSequence) {
        const auto next = sequenceByte(fd);
        if (!next) break;
        bytes.push_back(*next);
        if (*next >= '@' && *next <= '~') break;
      }
    }
  }
  return classifyKey(bytes);
}

bool inputPending(int fd) { return readable(fd, 0); }

}  // namespace term
