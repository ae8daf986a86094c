// Free ports wait in a queue, so reuse goes round all of them; unclaimed flows wait in the order they
// opened, so expiring them costs nothing while none is due, whatever the number of flows, and the oldest
// is at hand when a full table must make room.
#include "platform/proxy/tun/flow_table.hpp"

namespace proxy {

size_t FlowTable::FlowHash::operator()(const TcpFlow& flow) const { return hashEndpoints(flow.client, flow.destination); }

FlowTable::FlowTable(uint16_t firstPort, uint16_t lastPort, std::chrono::milliseconds unclaimedLife)
    : firstPort_(firstPort), unclaimedLife_(unclaimedLife), slots_(lastPort >= firstPort ? lastPort - firstPort + 1 : 0) {
  for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(static_cast<uint16_t>(firstPort + i));
}

FlowTable::Slot* FlowTable::slotAt(uint16_t port) {
  return port >= firstPort_ && size_t{port} - firstPort_ < slots_.size() ? &slots_[port - firstPort_] : nullptr;
}

const FlowTable::Slot* FlowTable::slotAt(uint16_t port) const {
  return port >= firstPort_ && size_t{port} - firstPort_ < slots_.size() ? &slots_[port - firstPort_] : nullptr;
}

void FlowTable::free(uint16_t port, Slot& slot) {
  byFlow_.erase(slot.flow);
  slot = Slot{};
  free_.push_back(port);
}

void FlowTable::expireUnclaimed(Clock::time_point now) {
  while (!unclaimed_.empty() && now - unclaimed_.front().second >= unclaimedLife_) {
    const auto [port, opened] = unclaimed_.front();
    unclaimed_.pop_front();
    Slot* slot = slotAt(port);
    if (slot->used && !slot->claimed && slot->opened == opened) free(port, *slot);
  }
}

void FlowTable::evictOldestUnclaimed() {
  while (!unclaimed_.empty()) {
    const auto [port, opened] = unclaimed_.front();
    unclaimed_.pop_front();
    Slot* slot = slotAt(port);
    if (slot->used && !slot->claimed && slot->opened == opened) {
      free(port, *slot);
      return;
    }
  }
}

std::optional<uint16_t> FlowTable::portOf(const TcpFlow& flow, bool open, Clock::time_point now) {
  if (const auto found = byFlow_.find(flow); found != byFlow_.end()) return found->second;
  if (!open) return std::nullopt;
  expireUnclaimed(now);
  if (free_.empty()) evictOldestUnclaimed();
  if (free_.empty()) return std::nullopt;
  const uint16_t port = free_.front();
  free_.pop_front();
  Slot& slot = *slotAt(port);
  slot = Slot{flow, true, false, now};
  byFlow_.emplace(flow, port);
  unclaimed_.emplace_back(port, now);
  return port;
}

const TcpFlow* FlowTable::flowAt(uint16_t port) const {
  const Slot* slot = slotAt(port);
  return slot && slot->used ? &slot->flow : nullptr;
}

void FlowTable::claim(uint16_t port) {
  if (Slot* slot = slotAt(port); slot && slot->used) slot->claimed = true;
}

void FlowTable::release(uint16_t port) {
  if (Slot* slot = slotAt(port); slot && slot->used) free(port, *slot);
}

}  // namespace proxy
