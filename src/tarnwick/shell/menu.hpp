// The interactive menu's parts: its entries, built afresh from the machine's state on every display,
// the screen that lets the user pick one, and the loops that run what was picked.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// One line of a menu: a submenu, a command line (perhaps with one more argument asked for), a way
// back or out, or, with only a label, information.
struct item {
  std::string label;
  std::vector<std::string> args;
  std::function<std::vector<item>()> sub;
  std::string prompt;
  bool needsRoot = false;
  bool back = false;
  bool quit = false;
};

// The top of the root menu; an empty status means no status line.
struct menuHeading {
  std::string title;
  std::string status;
};

menuHeading menuHeader();
std::vector<item> rootMenu();
std::vector<item> devicesMenu();
std::vector<item> autostartMenu();
std::vector<item> networkMenu();
std::vector<item> routingMenu();

// The screen for a menu whose highlighted entry is `highlighted`, in raw-mode line ends.
std::string draw(const std::string& title, const std::string& status, const std::vector<item>& entries,
                 std::size_t highlighted);

// Lets the user pick an entry with single keys on the terminal of standard input, or with the numbered
// prompt when it cannot be put in raw mode; nothing when the user quits.
std::optional<std::size_t> selectItem(const std::string& title, const std::string& status,
                                      const std::vector<item>& entries);

// The numbered prompt: a list, then a number typed as a line on `in`.
std::optional<std::size_t> selectByNumber(const std::string& title, const std::string& status,
                                          const std::vector<item>& entries, int in = STDIN_FILENO);

// Prints `prompt` and ": ", reads one line from `in` and returns it without surrounding white space.
// Throws base::Error when nothing can be read (end of input, a read error).
std::string askLine(const std::string& prompt, int in = STDIN_FILENO);

// Runs one entry's command line in this process, then waits for enter.
void runItem(const item& entry);
void runSubmenu(const item& parent);

}  // namespace shell
