// The root command and the order in which the command groups are registered.
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/cmd/wrap.hpp"
#include "tarnwick/shell/tree.hpp"

namespace shell {

void pending(cli::Command& c) {
  c.run = [](cli::Command&, const cli::Args&) { throw cmd::notImplemented(); };
}

void addStateFlag(cli::FlagSet& flags) {
  flags.addString("state", &cmd::stateFlag, "", "state directory (default ~/.tarnwick)");
}

std::unique_ptr<cli::Command> newRoot() {
  auto root = std::make_unique<cli::Command>("tarnwick", "Operate this Tarnwick workspace");
  root->version = cmd::Version;
  cmd::jsonOut = false;
  root->persistentFlags().addBool("json", &cmd::jsonOut, false, "machine-readable output");
  addWorkerCommands(*root);
  deviceCommands(*root);
  addMenuCommand(*root);
  return root;
}

}  // namespace shell
