// Transition tables of the lifecycle vocabularies.
#include "tarnwick/domain/lifecycle.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

namespace domain {
namespace {

using Table = std::map<std::string_view, std::vector<std::string_view>>;

const Table& workerTable() {
  static const Table table{
      {"provisioning", {"registering", "destroyed"}},
      {"registering", {"ready", "degraded", "destroyed"}},
      {"ready", {"degraded", "suspended", "rebuilding", "destroyed"}},
      {"degraded", {"ready", "suspended", "rebuilding", "destroyed"}},
      {"suspended", {"ready", "rebuilding", "destroyed"}},
      {"rebuilding", {"registering", "ready", "degraded", "destroyed"}},
      {"destroyed", {}},
  };
  return table;
}

const Table& deviceTable() {
  static const Table table{
      {"pending", {"active", "revoked"}},
      {"active", {"revoked"}},
      {"revoked", {}},
  };
  return table;
}

bool allowed(const Table& table, const std::string& from, const std::string& to) {
  auto it = table.find(from);
  return it != table.end() && std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

bool terminal(const Table& table, const std::string& state) {
  auto it = table.find(state);
  return it == table.end() || it->second.empty();
}

}  // namespace

bool WorkerState::Valid() const { return workerTable().count(value_) != 0; }
bool WorkerState::CanTransitionTo(const WorkerState& next) const { return allowed(workerTable(), value_, next.value_); }
bool WorkerState::Terminal() const { return terminal(workerTable(), value_); }

bool DeviceState::Valid() const { return deviceTable().count(value_) != 0; }
bool DeviceState::CanTransitionTo(const DeviceState& next) const { return allowed(deviceTable(), value_, next.value_); }
bool DeviceState::Terminal() const { return terminal(deviceTable(), value_); }

}  // namespace domain
