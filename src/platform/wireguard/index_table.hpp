// Local index -> handshake or keypair, read by the receiving thread without a lock. Each index is
// chosen so that it lands in a free slot of its own (slot = index mod size), so a lookup is one load
// and a compare. The table doubles when half full; the old array is retired through the reclaimer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/wireguard/keypair.hpp"
#include "platform/wireguard/reclaim.hpp"

namespace wireguard {

class IndexTable {
 public:
  explicit IndexTable(Reclaimer& reclaimer);
  ~IndexTable();
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  // Picks a fresh random index for `entry`, publishes it and stores it in entry.index.
  uint32_t insert(IndexEntry& entry);
  // Moves `from`'s index to `to` (the keypair that completes a handshake keeps the handshake's index).
  void replace(IndexEntry& from, IndexEntry& to);
  // Unpublishes the entry's index (nothing when it is not in the table).
  void remove(IndexEntry& entry);

  // Readers: inside a reclaimer span (the data threads) or under the owner's lock.
  IndexEntry* lookup(uint32_t index) const {
    const Array* array = array_.load(std::memory_order_acquire);
    IndexEntry* entry = array->slots[index & array->mask].load(std::memory_order_acquire);
    return entry && entry->index.load(std::memory_order_relaxed) == index ? entry : nullptr;
  }

 private:
  struct Array : Retired {
    explicit Array(uint32_t size);
    uint32_t mask;
    uint32_t used = 0;
    std::unique_ptr<std::atomic<IndexEntry*>[]> slots;
  };

  void removeLocked(IndexEntry& entry);
  uint32_t lockedInsert(IndexEntry& entry);
  void grow();

  Reclaimer& reclaimer_;
  std::mutex mutex_;  // writers
  std::atomic<Array*> array_;
};

}  // namespace wireguard
