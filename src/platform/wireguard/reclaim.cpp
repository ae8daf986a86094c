// An object retired in epoch E can be freed when every thread inside a span entered after E began:
// such a thread read the shared pointers after the object was unpublished.
#include "platform/wireguard/reclaim.hpp"

#include <algorithm>

namespace wireguard {

Reclaimer::~Reclaimer() = default;

void Reclaimer::retire(std::unique_ptr<Retired> object) {
  std::lock_guard lock(mutex_);
  const uint64_t tag = epoch_.fetch_add(1, std::memory_order_seq_cst);
  retired_.emplace_back(tag, std::move(object));
}

bool Reclaimer::reclaim() {
  // Destructors run after the lock is released, since they may be slow (wiping keys) and may retire.
  std::vector<std::unique_ptr<Retired>> freeing;
  bool remaining = false;
  {
    std::lock_guard lock(mutex_);
    if (retired_.empty()) return false;
    uint64_t oldest = UINT64_MAX;
    for (const Slot& slot : slots_) {
      const uint64_t seen = slot.epoch.load(std::memory_order_seq_cst);
      if (seen != 0) oldest = std::min(oldest, seen);
    }
    auto done = std::partition(retired_.begin(), retired_.end(), [&](const auto& entry) { return entry.first >= oldest; });
    for (auto it = done; it != retired_.end(); ++it) freeing.push_back(std::move(it->second));
    retired_.erase(done, retired_.end());
    remaining = !retired_.empty();
  }
  return remaining;
}

}  // namespace wireguard
