// The menu's screen: drawing a list with ANSI sequences, picking an entry with single keys in raw
// mode, the numbered prompt where raw mode cannot be had, and asking for one line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/term/keys.hpp"
#include "platform/term/terminal.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/shell/menu.hpp"

namespace shell {
namespace {

constexpr const char* ClearScreen = "\033[H\033[2J";
constexpr const char* HideCursor = "\033[?25l";
constexpr const char* ShowCursor = "\033[?25h";
constexpr const char* Dim = "\033[2m";
constexpr const char* Reverse = "\033[7m";
constexpr const char* Plain = "\033[0m";

// Shows the cursor again however the selection ends (a failed write included).
struct CursorShownAtEnd {
  ~CursorShownAtEnd() {
    try {
      cmd::writeOut(ShowCursor);
      cmd::flushOut();
    } catch (const std::exception&) {
      // The terminal took nothing more; there is nobody left to tell.
    }
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& s) {
  auto begin = std::find_if_not(s.begin(), s.end(), isSpace);
  auto end = std::find_if_not(s.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
  return std::string(begin, end);
}

// Reads up to and without the next line feed, a byte at a time so that nothing after it is taken
// from the descriptor; the last line of the input may lack its line feed.
std::string readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::wrapError("read", std::make_exception_ptr(base::systemError(errno)));
    if (n == 0) {
      if (line.empty()) throw base::Error("EOF");
      return line;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string draw(const std::string& title, const std::string& status, const std::vector<item>& entries,
                 std::size_t highlighted) {
  std::string screen = ClearScreen + title + "\r\n";
  if (!status.empty()) screen += Dim + status + Plain + "\r\n";
  screen += "\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string line = "   " + std::to_string(i + 1) + ". " + entries[i].label;
    if (entries[i].sub) line += " \u203a";
    screen += i == highlighted ? Reverse + line + Plain : line;
    screen += "\r\n";
  }
  screen += "\r\n";
  screen += Dim;
  screen += "\u2191\u2193 or j/k to move \u00b7 enter to run \u00b7 ";
  if (entries.size() > 1)
    screen += "1-" + std::to_string(std::min<std::size_t>(entries.size(), 9)) + " to jump \u00b7 ";
  screen += "q to quit";
  screen += Plain;
  screen += "\r\n";
  return screen;
}

std::optional<std::size_t> selectItem(const std::string& title, const std::string& status,
                                      const std::vector<item>& entries) {
  std::optional<term::RawMode> raw;
  try {
    raw.emplace(STDIN_FILENO, term::RestoreOnSignal{STDOUT_FILENO, ShowCursor});
  } catch (const std::system_error&) {
    return selectByNumber(title, status, entries);
  }
  // Declared after the raw mode, so gone before it: the cursor comes back, then the settings.
  CursorShownAtEnd cursor;
  cmd::writeOut(HideCursor);
  std::size_t at = 0;
  std::optional<std::size_t> shown;
  for (;;) {
    // Keys that wait already (typed ahead, pasted) are all taken before the screen is drawn again,
    // and it is drawn only when the highlighted entry changed: a long paste costs one screen, not
    // one per byte.
    if (shown != at && !term::inputPending(STDIN_FILENO)) {
      cmd::writeOut(draw(title, status, entries, at));
      cmd::flushOut();
      shown = at;
    }
    const term::Key key = term::readKey(STDIN_FILENO);
    switch (key.cls) {
      case term::keyUp:
        at = at == 0 ? entries.size() - 1 : at - 1;
        break;
      case term::keyDown:
        at = at + 1 == entries.size() ? 0 : at + 1;
        break;
      case term::keyEnter:
        return at;
      case term::keyDigit:
        if (static_cast<std::size_t>(key.digit - '0') <= entries.size())
          return static_cast<std::size_t>(key.digit - '1');
        break;
      case term::keyQuit:
        return std::nullopt;
      case term::keyOther:
        break;
    }
  }
}

std::optional<std::size_t> selectByNumber(const std::string& title, const std::string& status,
                                          const std::vector<item>& entries, int in) {
  for (;;) {
    std::string screen = ClearScreen + title + "\n";
    if (!status.empty()) screen += status + "\n";
    screen += "\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      screen += "  " + std::to_string(i + 1) + ". " + entries[i].label + "\n";
    cmd::writeOut(screen);
    std::string answer;
    try {
      answer = askLine("\nchoose a number (or q to quit)", in);
    } catch (const base::Error&) {
      return std::nullopt;
    }
    if (answer.empty() || answer == "q") return std::nullopt;
    long long number = 0;
    const auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
    if (ec == std::errc() && end == answer.data() + answer.size() && number >= 1 &&
        static_cast<unsigned long long>(number) <= entries.size()) {
      return static_cast<std::size_t>(number - 1);
    }
  }
}

std::string askLine(const std::string& prompt, int in) {
  cmd::writeOut(prompt + ": ");
  cmd::flushOut();
  return trimmed(readLine(in));
}

}  // namespace shell
