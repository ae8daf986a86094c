// What every program gets without asking: --help on each command, --version on a command with a
// version, and under a root with subcommands a `help` command and a `completion` command.
#include <memory>

#include "platform/base/go_quote.hpp"
#include "platform/cli/command_impl.hpp"
#include "platform/cli/completion_scripts.hpp"

namespace cli {
namespace {

// Equips commands with their standard flags and subcommands when these are needed.
// Command::execute calls addDefaultCommands on a command without a parent, and addBuiltinFlags
// puts the help and version switches into a command's own flag set, with their values kept in its
// Impl. Both look for an existing definition first, so a program's own flag or command wins and
// repeated calls add nothing.
void addBuiltinBool(const Command& c, const char* name, char shorthand, bool* target, const std::string& usage) {
  if (lookupFlag(c, name)) return;
  // The shorthand is only taken when no flag in effect already uses it.
  const char letter = lookupShorthand(c, shorthand) ? '\0' : shorthand;
  FlagSet& local = c.impl().local;
  local.addBool(name, target, false, usage, letter);
  local.impl().find(name)->builtin = true;
}

std::unique_ptr<Command> helpCommand(const std::string& program) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longText = "Show the help of any command.\nType " + program +
                   " help [path to command] to read it; it is the same text that --help prints.";
  // The root is looked up when the command runs, so the lambda holds no pointer into the tree.
  help->run = [](Command& self, const Args& topic) {
    Command& root = self.root();
    Command* target = nullptr;
    try {
      target = findCommand(root, topic).command;
    } catch (const UsageError&) {
      // An unknown topic leaves `target` empty, which is answered below.
    }
    if (!target) {
      // An unknown topic is answered with the root's usage and a normal return; nothing is thrown
      // to the caller of execute.
      self.out() << "Unknown help topic " << base::goBackquoteList(topic) << '\n' << renderUsage(root, false);
      return;
    }
    // The topic was only looked up, its flags were not parsed here, so its help and version flags
    // may not exist yet. They must be added before rendering to appear in the text.
    addBuiltinFlags(*target);
    self.out() << renderHelp(*target);
  };
  return help;
}

using ScriptFor = std::string (*)(const std::string& program, bool withDescriptions);

void addShell(Command& completion, const std::string& shell, const std::string& longText, ScriptFor script) {
  Command& c = completion.addCommand(shell, "Generate the autocompletion script for " + shell);
  c.longText = longText;
  c.args = noArgs();
  c.impl().flagsInUseLine = false;
  c.impl().completesFiles = false;
  // The flag writes through a raw pointer while the action reads the same bool. The action's
  // captured shared_ptr keeps it alive, so replacing `run` would leave the flag with a dangling
  // target.
  auto noDescriptions = std::make_shared<bool>(false);
  c.flags().addBool("no-descriptions", noDescriptions.get(), false, "disable completion descriptions");
  c.run = [script, noDescriptions](Command& self, const Args&) {
    // The flag switches descriptions off but the script function asks whether to include them,
    // hence the negation: with --no-descriptions the bool is true and false is passed.
    self.out() << script(self.root().name(), !*noDescriptions);
  };
}

// No action is set on `completion` itself, so runFound prints its help when no shell is named.
std::unique_ptr<Command> completionCommand(const std::string& program) {
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->longText = "Print a script that lets your shell complete " + program +
                         " commands and flags.\nEach shell's subcommand explains how to load it.\n";
  completion->args = noArgs();
  completion->impl().completesFiles = false;
  // The lambda only drops the descriptions argument to fit ScriptFor. It must stay without
  // captures, or it would not convert to a plain function pointer.
  addShell(*completion, "bash",
           "Print the bash completion script for " + program +
               ". Bash shows no descriptions, so --no-descriptions changes nothing here.\n\n"
               "Load it into the current shell:\n\n\tsource <(" + program + " completion bash)\n\n"
               "or install it for every new shell:\n\n\t" + program + " completion bash > /etc/bash_completion.d/" +
               program + "\n",
           [](const std::string& p, bool) { return bashCompletionScript(p); });
  addShell(*completion, "fish",
           "Print the fish completion script for " + program + ".\n\nLoad it into the current shell:\n\n\t" +
               program + " completion fish | source\n\nor install it for every new shell:\n\n\t" + program +
               " completion fish > ~/.config/fish/completions/" + program + ".fish\n",
           fishCompletionScript);
  addShell(*completion, "zsh",
           "Print the zsh completion script for " + program +
               ". Completion must be enabled first (autoload -U compinit; compinit).\n\n"
               "Load it into the current shell:\n\n\tsource <(" + program + " completion zsh)\n\n"
               "or install it for every new shell:\n\n\t" + program + " completion zsh > \"${fpath[1]}/_" +
               program + "\"\n",
           zshCompletionScript);
  return completion;
}

bool hasChild(const Command& c, const std::string& name) {
  for (const auto& k : c.commands()) {
    if (k->name() == name) return true;
  }
  return false;
}

}  // namespace

void addBuiltinFlags(const Command& c) {
  const std::string name = c.name().empty() ? "this command" : c.name();
  addBuiltinBool(c, "help", 'h', &c.impl().helpWanted, "help for " + name);
  // The version flag depends on this command's own `version`, not the root's. If `v` is already in
  // use, say for a verbose flag, only the long --version is added.
  if (!c.version.empty()) addBuiltinBool(c, "version", 'v', &c.impl().versionWanted, "version for " + name);
}

void addDefaultCommands(Command& root) {
  // A program without subcommands gets neither command, so a first word such as "help" stays an
  // ordinary argument.
  if (root.commands().empty()) return;
  if (!root.impl().helpCommand && !hasChild(root, "help")) {
    // The pointer is kept so that isHelpCommand can recognise this one. A `help` command the
    // program added itself is not recorded and counts as an ordinary command.
    root.impl().helpCommand = &root.addCommand(helpCommand(root.name()));
  }
  if (!hasChild(root, "completion")) root.addCommand(completionCommand(root.name()));
}

}  // namespace cli
