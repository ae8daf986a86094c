// The inside of a Command and the helpers the layer's files share: flag lookup through the tree,
// command lookup, help rendering and the built-in commands.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.hpp"
#include "platform/cli/flag_set_impl.hpp"

namespace cli {

struct Command::Impl {
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;  // registration order
  // Flag values change while parsing, and --help/--version are added on first use, even through a
  // const Command; the tree's shape never does.
  mutable FlagSet local;
  mutable FlagSet persistent;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  size_t longestChildName = 0;  // over every child, hidden ones included
  mutable bool helpWanted = false;     // bound to --help
  mutable bool versionWanted = false;  // bound to --version
  bool flagsInUseLine = true;   // "[flags]" appended to the use line
  bool completesFiles = true;   // arguments may be file names (completion falls back to files)
  Command* helpCommand = nullptr;  // on the root, the automatic `help` command
};

// Flags in effect on a command: its own, its persistent ones, then its ancestors' persistent ones;
// the nearest definition of a name wins.
Flag* lookupFlag(const Command& c, std::string_view name);
Flag* lookupShorthand(const Command& c, char shorthand);
std::vector<Flag*> localFlags(const Command& c);      // own and own persistent, sorted by name
std::vector<Flag*> inheritedFlags(const Command& c);  // ancestors' persistent ones, sorted by name

// Listing rules: hidden commands and the automatic `help` are not "available"; neither is a group
// whose children are all unavailable.
bool isHelpCommand(const Command& c);
bool isAvailable(const Command& c);
bool hasAvailableChildren(const Command& c);
std::vector<const Command*> sortedChildren(const Command& c);

// Command lookup: the command named by the leading words of `args` and the remaining arguments.
struct Found {
  Command* command;
  Args args;
};
// Throws UsageError "unknown command ..." when the root is given a word that is not a command.
Found findCommand(Command& start, const Args& args);
// The "\n\nDid you mean this?\n\t<name>\n..." block for `typed`, or "" without candidates.
std::string suggestionBlock(const Command& c, const std::string& typed);

// Parses `args` against the command's flags, returning the positional arguments.
Args parseFlags(const Command& c, const Args& args);

// One flag as help lists it: its names with the value word ("-h, --help", "--state string") and
// its usage text with the default appended. Help and the manual page both show flags this way.
struct FlagEntry {
  std::string names;
  std::string usage;
};
FlagEntry describeFlag(const Flag& f);

// Rendering. The usage block can leave out --help and --version, as the help command does for an
// unknown topic. The use line is the command path with the use words and, when it has flags, "[flags]".
std::string useLine(const Command& c, bool withBuiltinFlags);
std::string renderHelp(const Command& c);
std::string renderUsage(const Command& c, bool withBuiltinFlags);

// Built-ins: --help (and --version where a version is set) on every command; `help` and
// `completion` under a root that has subcommands.
void addBuiltinFlags(const Command& c);
void addDefaultCommands(Command& root);

// Answers a `__complete` request: candidate lines, then ":<directive>".
void runCompletionRequest(Command& root, const Args& args, bool withDescriptions);

}  // namespace cli
