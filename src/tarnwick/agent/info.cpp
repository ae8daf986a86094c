// `info`: the worker's identity and which of its paths survive restarts and rebuilds.
#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace agent {

void info() {
  pb::GetInfoResponse r;
  try {
    r = client()->GetInfo({});
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
  cmd::emit("tarnwick.cli.info/v1", r, [&r] {
    std::string out;
    out += "worker     " + r.worker_id() + "\n";
    out += "workspace  " + r.workspace_id() + "\n";
    out += "address    " + r.overlay_ip() + "\n";
    out += "agent      " + r.agent_version() + "\n";
    out += "contract   " + r.contract_version() + "\n\n";
    out += "persistence:\n";
    for (const auto& p : r.paths()) {
      out += "  " + cmd::padRight(p.path(), 12) + " " + cmd::padRight(p.purpose(), 38) + " restart:" +
             cmd::padRight(cmd::yesNo(p.persistent()), 4) + " rebuild:" + cmd::yesNo(p.restored_on_rebuild()) + "\n";
    }
    cmd::writeOut(out);
  });
}

}  // namespace agent
