// `info`: the worker's identity and which of its paths survive restarts and rebuilds.
#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace agent {

// Fetches the worker's details in one call and gives emit both the full message and a text form of
// it. A failed call is rethrown through cmd::wrap before anything is printed.
void info() {
  pb::GetInfoResponse r;
  try {
    r = client()->GetInfo({});
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
  cmd::emit("tarnwick.cli.info/v1", r, [&r] {
    std::string out;
    out += "worker     " + cmd::shown(r.worker_id()) + "\n";
    out += "workspace  " + cmd::shown(r.workspace_id()) + "\n";
    out += "address    " + cmd::shown(r.overlay_ip()) + "\n";
    out += "agent      " + cmd::shown(r.agent_version()) + "\n";
    out += "contract   " + cmd::shown(r.contract_version()) + "\n\n";
    out += "persistence:\n";
    for (const auto& p : r.paths()) {
      // The restart value is padded to keep the rebuild labels aligned; the last value needs no
      // padding because nothing follows it.
      out += "  " + cmd::padRight(cmd::shown(p.path()), 12) + " " + cmd::padRight(cmd::shown(p.purpose()), 38) + " restart:" +
             cmd::padRight(cmd::yesNo(p.persistent()), 4) + " rebuild:" + cmd::yesNo(p.restored_on_rebuild()) + "\n";
    }
    cmd::writeOut(out);
  });
}

}  // namespace agent
