// The interactive menu: opened by `menu`, and by running the program bare on a terminal.
#include <unistd.h>

#include "tarnwick/cmd/wrap.hpp"
#include "tarnwick/shell/entry.hpp"
#include "tarnwick/shell/tree.hpp"

namespace shell {

bool isInteractive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

void runMenu() { throw cmd::notImplemented(); }

void addMenuCommand(cli::Command& root) {
  root.addCommand("menu", "Pick what to do from a list (the default when you run `tarnwick` with no arguments)").run =
      [](cli::Command&, const cli::Args&) { runMenu(); };
}

}  // namespace shell
