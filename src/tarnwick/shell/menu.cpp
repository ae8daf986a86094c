// The interactive menu's loops and the `menu` command: opened by `menu`, and by running the program
// bare on a terminal. Every entry runs an ordinary command line on a fresh command tree, in this
// process, with the terminal in its normal mode.
#include "tarnwick/shell/menu.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/shell/entry.hpp"
#include "tarnwick/shell/tree.hpp"

namespace shell {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Runs `args` as the command line and shows its failure the way the program would, without ending the
// menu.
void runCommand(const std::vector<std::string>& args) {
  // A command that met the end of input earlier in this process reads the terminal afresh.
  std::cin.clear();
  std::clearerr(stdin);
  try {
    auto root = newRoot();
    root->setOutput(cmd::outStream());
    root->execute(args);
  } catch (...) {
    const auto err = std::current_exception();
    cmd::flushOut();
    const std::string line = "\n" + errorLine(err);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

bool isInteractive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

void runItem(const item& entry) {
  std::vector<std::string> args = entry.args;
  if (!entry.prompt.empty()) {
    std::string answer;
    try {
      answer = askLine(entry.prompt);
    } catch (const base::Error&) {
      return;
    }
    if (answer.empty()) return;
    args.push_back(answer);
  }
  if (entry.needsRoot && ::geteuid() != 0) {
    cmd::writeOut("\n" + entry.label + " needs root. Run it as:\n  sudo tarnwick " + joined(args) + "\n\n");
  } else {
    cmd::writeOut("\033[H\033[2J$ tarnwick " + joined(args) + "\n\n");
    runCommand(args);
    cmd::writeOut("\n");
  }
  try {
    askLine("press enter to go back");
  } catch (const base::Error&) {
    // End of input only ends the wait.
  }
}

void runSubmenu(const item& parent) {
  for (;;) {
    const std::vector<item> entries = parent.sub();
    const auto choice = selectItem(parent.label, "", entries);
    if (!choice) return;
    const item& chosen = entries[*choice];
    if (chosen.back || chosen.quit) return;
    if (chosen.sub) {
      runSubmenu(chosen);
    } else {
      runItem(chosen);
    }
  }
}

void runMenu() {
  for (;;) {
    const std::vector<item> entries = rootMenu();
    const menuHeading heading = menuHeader();
    const auto choice = selectItem(heading.title, heading.status, entries);
    if (!choice || entries[*choice].quit) return;
    const item& chosen = entries[*choice];
    if (chosen.sub) {
      runSubmenu(chosen);
    } else {
      runItem(chosen);
    }
  }
}

void addMenuCommand(cli::Command& root) {
  root.addCommand("menu", "Pick what to do from a list (the default when you run `tarnwick` with no arguments)").run =
      [](cli::Command&, const cli::Args&) {
        if (!isInteractive()) {
          throw domain::New(domain::CodeUserError, "the menu needs a terminal")
              .WithHint("in a script, call the commands directly: `tarnwick --help` lists them");
        }
        runMenu();
      };
}

}  // namespace shell
