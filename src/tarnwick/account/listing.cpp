// Worker and device line formats.
#include "tarnwick/account/listing.hpp"

#include <algorithm>
#include <cctype>

#include "tarnwick/cmd/text.hpp"

namespace account {
namespace pb = tarnwick::v1;

std::string lowerTrim(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string workerStateWord(int state) {
  if (!pb::WorkerState_IsValid(state)) return "unknown";
  return lowerTrim(pb::WorkerState_Name(static_cast<pb::WorkerState>(state)), "WORKER_STATE_");
}

std::string specLine(const pb::Worker& worker) {
  if (!worker.has_spec()) return "spec unknown";
  const auto& spec = worker.spec();
  return std::to_string(spec.vcpu()) + " vCPU, " + std::to_string(spec.mem_mb()) + " MB, " +
         std::to_string(spec.disk_gb()) + " GB";
}

std::string workerLine(const pb::Worker& worker) {
  return cmd::padRight(cmd::shown(worker.id()), 24) + " " + cmd::padRight(workerStateWord(worker.state()), 14) + " " +
         cmd::padRight(cmd::shown(worker.overlay_ip()), 8) + " " + specLine(worker) + "\n";
}

std::string deviceLine(const pb::Device& device, const std::string& selfID) {
  // Values the enumeration does not name show as UNKNOWN, in the same case as the named ones.
  std::string state = pb::DeviceState_IsValid(device.state())
                          ? pb::DeviceState_Name(device.state()).substr(std::string_view("DEVICE_STATE_").size())
                          : "UNKNOWN";
  std::string marker = !selfID.empty() && device.id() == selfID ? "  (this device)" : "";
  // Any device of the account chooses its own name and platform: they are shown, never printed raw.
  return cmd::shown(device.id()) + "  " + cmd::padRight(cmd::shown(device.name()), 16) + " " +
         cmd::padRight(cmd::shown(device.platform()), 8) + " " + cmd::padRight(state, 8) + " " +
         cmd::shown(device.overlay_ip()) + marker + "\n";
}

}  // namespace account
