// `context`: the environment description for tools; the text form shows the capabilities only.
#include <utility>

#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace agent {

// Fetches the context in one call and hands the whole message to emit, with a function that writes
// the text form. Only the call sits inside the try block, so errors raised while printing do not
// pass through cmd::wrap.
void context() {
  pb::GetContextResponse r;
  try {
    r = client()->GetContext({});
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
  cmd::emit("tarnwick.cli.context/v1", r, [&r] {
    const auto& c = r.capabilities();
    // The rows are listed by hand and print in this order; a capability added to the message stays
    // out of the text until it gets a row.
    const std::pair<const char*, bool> rows[] = {
        {"ssh", c.ssh()},
        {"private_network", c.private_network()},
        {"managed_services", c.managed_services()},
        {"managed_cron", c.managed_cron()},
        {"private_web", c.private_web()},
        {"secrets", c.secrets()},
        {"snapshots", c.snapshots()},
        {"root", c.root()},
        {"sudo", c.sudo()},
        {"docker", c.docker()},
        {"public_ports", c.public_ports()},
    };
    std::string out = "workspace " + cmd::shown(r.workspace_id()) + " / worker " + cmd::shown(r.worker_id()) +
                      " (contract " + cmd::shown(r.contract_version()) + ")\n\ncapabilities:\n";
    // A width of 18 leaves room for the longest name, managed_services, at 16 characters.
    for (const auto& [name, value] : rows) out += "  " + cmd::padRight(name, 18) + " " + cmd::yesNo(value) + "\n";
    out += "\nrun with --json for the full machine-readable form\n";
    cmd::writeOut(out);
  });
}

}  // namespace agent
