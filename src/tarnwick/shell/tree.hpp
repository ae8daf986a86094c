// Assembly of the command tree: the root, the worker-side commands and the device-side commands.
#pragma once

#include <functional>
#include <memory>

#include "platform/cli/command.hpp"

namespace shell {

// A fresh tree with every flag at its default; built once per run and once per menu entry.
std::unique_ptr<cli::Command> newRoot();

void addWorkerCommands(cli::Command& root);
void deviceCommands(cli::Command& root);
void addMenuCommand(cli::Command& root);

// Gives `c` an action that sees the options struct its flags are bound to; the struct lives as long
// as the command does.
template <class Options>
void bindAction(cli::Command& c, std::shared_ptr<Options> options,
                std::function<void(const Options&, const cli::Args&)> action) {
  c.run = [options, action = std::move(action)](cli::Command&, const cli::Args& args) { action(*options, args); };
}

// An action for commands whose behaviour this build does not have yet.
void pending(cli::Command& c);

// The --state flag of a command that reads or writes the state directory (cmd::stateFlag).
void addStateFlag(cli::FlagSet& flags);

}  // namespace shell
