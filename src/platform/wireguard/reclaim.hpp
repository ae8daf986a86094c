// Deferred freeing for objects that the data threads read without locks (keypairs, peers, the
// allowed-IPs trie, the index table). A data thread marks the span in which it may hold such pointers;
// an object unpublished and retired is freed once every thread has left the spans that might have seen
// it. Entering and leaving cost one store each, so the data path stays free of locks and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wireguard {

class Retired {
 public:
  virtual ~Retired() = default;
};

class Reclaimer {
 public:
  static constexpr int Slots = 4;

  Reclaimer() = default;
  ~Reclaimer();
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  // One reading thread per slot.
  void enter(int slot) {
    slots_[slot].epoch.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }
  void exit(int slot) { slots_[slot].epoch.store(0, std::memory_order_release); }

  class Guard {
   public:
    Guard(Reclaimer& reclaimer, int slot) : reclaimer_(reclaimer), slot_(slot) { reclaimer_.enter(slot_); }
    ~Guard() { reclaimer_.exit(slot_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Reclaimer& reclaimer_;
    int slot_;
  };

  // Takes an object that is no longer reachable from any shared pointer.
  void retire(std::unique_ptr<Retired> object);
  // Frees the retired objects no reader can still hold. Returns true when some remain.
  bool reclaim();

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};  // 0 = outside; otherwise the epoch seen on entering
  };
  std::atomic<uint64_t> epoch_{1};
  Slot slots_[Slots];
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, std::unique_ptr<Retired>>> retired_;
};

}  // namespace wireguard
