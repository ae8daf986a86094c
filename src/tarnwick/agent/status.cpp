// `status` on a worker: who this worker is and how its network stands.
#include <cstdio>

#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace agent {

std::string networkLine(const pb::GetStatusResponse* r) {
  if (r == nullptr || !r->network_up()) return "interface down";
  if (r->peers() == 0) return "up, no peers yet";
  const std::string peers = std::to_string(r->peers());
  if (r->last_handshake_age_seconds() < 0) return "up, " + peers + " peer(s), none connected yet";
  return "up, " + peers + " peer(s), last handshake " + std::to_string(r->last_handshake_age_seconds()) + "s ago";
}

std::string resourceLine(const pb::ResourceLimits& res) {
  std::string line;
  auto add = [&line](const std::string& part) { line += (line.empty() ? "" : ", ") + part; };
  if (res.cpu_cores() > 0) {
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "%.2f cpu", res.cpu_cores());
    add(cpu);
  }
  if (res.mem_limit_mb() != 0) {
    add("mem " + std::to_string(res.mem_used_mb()) + "/" + std::to_string(res.mem_limit_mb()) + " MB");
  }
  if (res.disk_limit_mb() != 0) {
    add("disk " + std::to_string(res.disk_used_mb()) + "/" + std::to_string(res.disk_limit_mb()) + " MB");
  }
  return line.empty() ? "unknown" : line;
}

void status() {
  pb::GetStatusResponse r;
  try {
    r = client()->GetStatus({});
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
  cmd::emit("tarnwick.cli.status/v1", r, [&r] {
    std::string out;
    out += "worker     " + cmd::shown(r.worker_id()) + "\n";
    out += "workspace  " + cmd::shown(r.workspace_id()) + "\n";
    out += "state      " + cmd::shown(r.state()) + "\n";
    out += "address    " + cmd::shown(r.overlay_ip()) + "\n";
    out += "config     version " + std::to_string(r.config_version()) + "\n";
    out += "network    " + networkLine(&r) + "\n";
    if (r.has_resources()) out += "resources  " + resourceLine(r.resources()) + "\n";
    out += "agent      " + cmd::shown(r.agent_version()) + "\n";
    cmd::writeOut(out);
  });
}

}  // namespace agent
