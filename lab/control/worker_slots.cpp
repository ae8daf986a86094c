// The veth addressing of worker hosts and the endpoints that workers list.
#include "control/worker_slots.hpp"

#include <arpa/inet.h>

#include <set>
#include <stdexcept>

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

std::string slotAddress(int slot, int host) { return "10.210." + std::to_string(slot) + "." + std::to_string(host); }

}  // namespace

std::string slotDeviceAddress(int slot) { return slotAddress(slot, 1); }
std::string slotWorkerAddress(int slot) { return slotAddress(slot, 2); }
std::string slotBlackholeAddress(int slot) { return slotAddress(slot, 9); }

std::optional<int> slotOfWorkerAddress(std::string_view address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return std::nullopt;
  const std::uint32_t value = ntohl(parsed.s_addr);
  const int slot = static_cast<int>((value >> 8) & 0xffu);
  if ((value >> 16) != ((10u << 8) | 210u) || (value & 0xffu) != 2 || slot < FirstHostSlot || slot > LastHostSlot) {
    return std::nullopt;
  }
  // One slot, one spelling.
  if (slotWorkerAddress(slot) != address) return std::nullopt;
  return slot;
}

int freeHostSlot(SqliteDb& db) {
  std::set<int> taken;
  auto rows = db.prepare("SELECT endpoint_host FROM workers WHERE state != ?1");
  rows.bind(1, std::int64_t{v1::WORKER_STATE_DESTROYED});
  while (rows.step()) {
    if (const auto slot = slotOfWorkerAddress(rows.text(0))) taken.insert(*slot);
  }
  for (int slot = FirstHostSlot; slot <= LastHostSlot; ++slot) {
    if (!taken.contains(slot)) return slot;
  }
  throw std::runtime_error("every worker host slot is taken");
}

void addWorkerEndpoints(google::protobuf::RepeatedPtrField<v1::Endpoint>& endpoints, const std::string& host,
                        std::int64_t port, bool deadEndpointFirst) {
  const auto slot = slotOfWorkerAddress(host);
  int priority = 0;
  if (deadEndpointFirst && slot) {
    v1::Endpoint& dead = *endpoints.Add();
    dead.set_host(slotBlackholeAddress(*slot));
    dead.set_port(static_cast<std::uint32_t>(port));
    dead.set_transport(v1::TRANSPORT_WG_UDP);
    dead.set_priority(priority++);
  }
  v1::Endpoint& real = *endpoints.Add();
  real.set_host(host);
  real.set_port(static_cast<std::uint32_t>(port));
  real.set_transport(v1::TRANSPORT_WG_UDP);
  real.set_priority(priority);
}

}  // namespace lab
