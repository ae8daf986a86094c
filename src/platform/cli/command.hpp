// A command tree for programs with nested subcommands: flags, argument checks, help, suggestions and
// shell completion, with the error texts and behaviour users of Go-style command-line tools expect.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/cli/flags.hpp"

namespace cli {

class Command;
using Args = std::vector<std::string>;

// Every parse or usage failure (unknown command or flag, bad value, wrong argument count, missing
// required flag). The text is the bare message, with no "Error: " prefix and no usage block.
class UsageError : public base::Error {
 public:
  using base::Error::Error;
};

// Shell completion of positional arguments: the candidates for the next one, given those before it
// (as for ValueCompleter, the layer keeps the ones that begin with what has been typed).
using ArgCompleter = std::function<std::vector<std::string>(const Args& before)>;

// Argument checks, applied before a command runs; they throw UsageError.
using PositionalArgs = std::function<void(const Command&, const Args&)>;
PositionalArgs exactArgs(int n);              // "accepts %d arg(s), received %d"
PositionalArgs maximumNArgs(int n);           // "accepts at most %d arg(s), received %d"
PositionalArgs minimumNArgs(int n);           // "requires at least %d arg(s), only received %d"
PositionalArgs rangeArgs(int min, int max);   // "accepts between %d and %d arg(s), received %d"
PositionalArgs noArgs();                      // "unknown command %q for %q"

class Command {
 public:
  Command(std::string use, std::string shortText);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        // "create NAME": the first word is the command's name
  std::string shortText;  // one line, shown in listings
  std::string longText;   // shown at the top of the command's own help when set
  std::string example;    // printed verbatim under "Examples:"
  bool hidden = false;    // works, but is left out of listings, suggestions and completion
  PositionalArgs args;    // unset: any number of arguments is accepted
  ArgCompleter completeArgs;  // unset: the shell falls back to file names
  // The action. Unset: the command is a group; run alone or with a word that is not a subcommand,
  // it prints its help and succeeds.
  std::function<void(Command&, const Args&)> run;
  std::string version;  // on the root: enables --version/-v, printing "<name> version <version>"

  FlagSet& flags();            // flags of this command only
  FlagSet& persistentFlags();  // flags of this command and every command below it

  // Adds a child and returns it; children keep their registration order.
  Command& addCommand(std::unique_ptr<Command> child);
  Command& addCommand(std::string use, std::string shortText);

  std::string name() const;
  std::string commandPath() const;  // "tarnwick service create"
  Command* parent() const;
  Command& root();
  const std::vector<std::unique_ptr<Command>>& commands() const;

  // Where help, version and completion output go (standard output unless set).
  void setOutput(std::ostream& out);
  std::ostream& out() const;
  // Where the completion helper's diagnostics go (standard error unless set). Failures are never
  // printed: they are thrown.
  void setErrorOutput(std::ostream& err);
  std::ostream& err() const;

  // Parses `args` (without the program name) from this command down, then runs the command found.
  // Help, version and completion requests print to out() and return normally. Every failure is
  // thrown: a UsageError for parsing, or whatever the action throws. On a root with subcommands it
  // first adds the `help` and `completion` commands (and answers the hidden `__complete` request
  // that the completion scripts send).
  void execute(const Args& args);

  std::string helpText() const;  // the rendered help of this command

  // The layer's own state; its definition is private to the layer.
  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli
