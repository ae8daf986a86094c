// Default worker and fixture parsing for the agent stand-in.
#include "agent/fixture.hpp"

#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace lab {
namespace {

constexpr std::string_view DefaultWorker = R"({
  "status": {
    "workerId": "wk-lab", "workspaceId": "ws-lab", "overlayIp": "10.77.0.1", "agentVersion": "0.9.0-lab",
    "state": "ready", "configVersion": "3", "peers": 1, "lastHandshakeAgeSeconds": "12", "networkUp": true,
    "resources": {"cpuCores": 2, "memLimitMb": "4096", "memUsedMb": "512", "diskLimitMb": "20480", "diskUsedMb": "1024"}
  },
  "info": {
    "workerId": "wk-lab", "workspaceId": "ws-lab", "agentVersion": "0.9.0-lab", "contractVersion": "0.1",
    "overlayIp": "10.77.0.1",
    "paths": [
      {"path": "/home/worker", "purpose": "home directory and project files", "persistent": true, "restoredOnRebuild": true},
      {"path": "/var/lib/docker", "purpose": "container images and volumes", "persistent": true},
      {"path": "/tmp", "purpose": "scratch space"}
    ]
  },
  "context": {
    "contractVersion": "0.1", "workspaceId": "ws-lab", "workerId": "wk-lab", "overlayIp": "10.77.0.1",
    "paths": [
      {"path": "/home/worker", "purpose": "home directory and project files", "persistent": true, "restoredOnRebuild": true},
      {"path": "/var/lib/docker", "purpose": "container images and volumes", "persistent": true},
      {"path": "/tmp", "purpose": "scratch space"}
    ],
    "limits": {"cpuCores": 2, "memLimitMb": "4096", "memUsedMb": "512", "diskLimitMb": "20480", "diskUsedMb": "1024"},
    "capabilities": {
      "root": false, "sudo": true, "docker": true, "publicPorts": false, "ssh": true, "privateNetwork": true,
      "managedServices": true, "managedCron": true, "privateWeb": false, "secrets": true, "snapshots": false
    }
  },
  "doctor": {
    "checks": [
      {"name": "agent", "status": "CHECK_STATUS_OK", "detail": "running 0.9.0-lab"},
      {"name": "overlay", "status": "CHECK_STATUS_OK", "detail": "interface up, 1 peer"},
      {"name": "disk", "status": "CHECK_STATUS_OK", "detail": "1024 of 20480 MB used"}
    ],
    "healthy": true
  }
})";

void parsePart(const nlohmann::json& member, const char* name, google::protobuf::Message& message) {
  message.Clear();
  const auto status = google::protobuf::util::JsonStringToMessage(member.dump(), &message);
  if (!status.ok()) throw std::invalid_argument(std::string(name) + ": " + status.ToString());
}

}  // namespace

void applySnapshotJson(AgentSnapshot& snapshot, std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) throw std::invalid_argument("the state is not a JSON object");
  AgentSnapshot next = snapshot;
  for (const auto& [key, member] : doc.items()) {
    if (key == "status") {
      parsePart(member, "status", next.status);
    } else if (key == "info") {
      parsePart(member, "info", next.info);
    } else if (key == "context") {
      parsePart(member, "context", next.context);
    } else if (key == "doctor") {
      parsePart(member, "doctor", next.doctor);
    } else {
      throw std::invalid_argument("unknown member \"" + key + "\" (expected status, info, context, doctor)");
    }
  }
  snapshot = std::move(next);
}

AgentSnapshot defaultAgentSnapshot() {
  AgentSnapshot snapshot;
  applySnapshotJson(snapshot, DefaultWorker);
  return snapshot;
}

AgentSnapshot loadAgentFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  AgentSnapshot snapshot = defaultAgentSnapshot();
  try {
    applySnapshotJson(snapshot, text.str());
  } catch (const std::invalid_argument& err) {
    throw std::runtime_error("fixture " + path + ": " + err.what());
  }
  return snapshot;
}

}  // namespace lab
