// How worker hosts are reached from the device namespace. Worker host number n (a slot, 1..254,
// unique among the live workers of one control plane) owns the veth subnet 10.210.n.0/24: the
// device-side end holds 10.210.n.1, the worker-side end 10.210.n.2, where wireguard-go listens on UDP
// 51820; 10.210.n.9 is held by nobody, so that packets sent there vanish. The store keeps a hosted
// worker's endpoint as 10.210.n.2, which is how every process sharing the database learns the slots
// in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/sqlite.hpp"
#include "tarnwick/v1/worker.pb.h"

namespace lab {

inline constexpr int FirstHostSlot = 1;
inline constexpr int LastHostSlot = 254;
inline constexpr std::int64_t WorkerWireGuardPort = 51820;
// The SOCKS egress every worker announces, on its overlay address.
inline constexpr std::uint32_t WorkerEgressSocksPort = 1080;

// 10.210.n.1, 10.210.n.2 and 10.210.n.9.
std::string slotDeviceAddress(int slot);
std::string slotWorkerAddress(int slot);
std::string slotBlackholeAddress(int slot);

// The slot whose worker-side address this is, or nullopt for any other text.
std::optional<int> slotOfWorkerAddress(std::string_view address);

// The lowest slot that no live worker's endpoint holds. Throws std::runtime_error when all are taken.
int freeHostSlot(SqliteDb& db);

// Adds a worker's WireGuard endpoints: the stored one, preceded (with deadEndpointFirst, for a worker
// on a slot) by its slot's blackhole at priority 0, the stored one then coming at priority 1.
void addWorkerEndpoints(google::protobuf::RepeatedPtrField<tarnwick::v1::Endpoint>& endpoints, const std::string& host,
                        std::int64_t port, bool deadEndpointFirst);

}  // namespace lab
