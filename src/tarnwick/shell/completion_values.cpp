// Completion candidates of the command tree.
#include "tarnwick/shell/completion_values.hpp"

#include <chrono>

#include "tarnwick/agent/client.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/routing/packs.hpp"

namespace shell {
namespace {

constexpr auto AskLimit = std::chrono::milliseconds(500);

// Names from the agent as candidates. One that a terminal would not show as it is (a control
// character, a tab or a line break) would break the candidate lines, and is left out.
template <class List>
cli::ValueCompleter agentNames(List list) {
  return [list] {
    const agent::LocalClient client(AskLimit);
    std::vector<std::string> names;
    for (const auto& item : list(client)) {
      if (cmd::shown(item.name()) == item.name()) names.push_back(item.name());
    }
    return names;
  };
}

}  // namespace

cli::ValueCompleter choices(std::vector<std::string> values) {
  return [values = std::move(values)] { return values; };
}

cli::ArgCompleter firstArgument(cli::ValueCompleter values) {
  return [values = std::move(values)](const cli::Args& before) {
    return before.empty() ? values() : std::vector<std::string>{};
  };
}

cli::ArgCompleter packArguments() {
  return [](const cli::Args& before) {
    std::vector<std::string> out;
    if (before.empty()) {
      for (const auto& pack : routing::BuiltinPacks()) out.push_back(pack.ID + "\t" + pack.Title);
    } else if (before.size() == 1) {
      out = {"on", "off"};
    }
    return out;
  };
}

cli::ValueCompleter serviceNames() {
  return agentNames([](const agent::LocalClient& c) { return c.ListServices({}).services(); });
}

cli::ValueCompleter cronNames() {
  return agentNames([](const agent::LocalClient& c) { return c.ListCron({}).jobs(); });
}

cli::ValueCompleter secretNames() {
  return agentNames([](const agent::LocalClient& c) { return c.ListSecrets({}).secrets(); });
}

}  // namespace shell
