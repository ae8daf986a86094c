// Growing by doubling keeps distinct indices in distinct slots: two indices that differ modulo n also
// differ modulo 2n.
#include "platform/wireguard/index_table.hpp"

#include "platform/wireguard/crypto.hpp"

namespace wireguard {

namespace {
constexpr uint32_t InitialSize = 64;
}

IndexTable::Array::Array(uint32_t size) : mask(size - 1), slots(new std::atomic<IndexEntry*>[size]) {
  for (uint32_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
}

IndexTable::IndexTable(Reclaimer& reclaimer) : reclaimer_(reclaimer), array_(new Array(InitialSize)) {}

IndexTable::~IndexTable() { delete array_.load(); }

uint32_t IndexTable::insert(IndexEntry& entry) {
  std::lock_guard lock(mutex_);
  removeLocked(entry);
  return lockedInsert(entry);
}

uint32_t IndexTable::lockedInsert(IndexEntry& entry) {
  Array* array = array_.load(std::memory_order_relaxed);
  if ((array->used + 1) * 2 > array->mask + 1) {
    grow();
    array = array_.load(std::memory_order_relaxed);
  }
  while (true) {
    const uint32_t index = crypto::randomU32();
    std::atomic<IndexEntry*>& slot = array->slots[index & array->mask];
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    entry.index.store(index, std::memory_order_relaxed);
    slot.store(&entry, std::memory_order_release);
    ++array->used;
    return index;
  }
}

void IndexTable::replace(IndexEntry& from, IndexEntry& to) {
  std::lock_guard lock(mutex_);
  Array* array = array_.load(std::memory_order_relaxed);
  const uint32_t index = from.index.load(std::memory_order_relaxed);
  std::atomic<IndexEntry*>& slot = array->slots[index & array->mask];
  to.index.store(index, std::memory_order_relaxed);
  if (slot.load(std::memory_order_relaxed) == &from) {
    slot.store(&to, std::memory_order_release);
  } else {
    // `from` was not published; give `to` an index of its own.
    lockedInsert(to);
  }
}

void IndexTable::remove(IndexEntry& entry) {
  std::lock_guard lock(mutex_);
  removeLocked(entry);
}

void IndexTable::removeLocked(IndexEntry& entry) {
  Array* array = array_.load(std::memory_order_relaxed);
  std::atomic<IndexEntry*>& slot = array->slots[entry.index.load(std::memory_order_relaxed) & array->mask];
  if (slot.load(std::memory_order_relaxed) == &entry) {
    slot.store(nullptr, std::memory_order_release);
    --array->used;
  }
}

void IndexTable::grow() {
  Array* old = array_.load(std::memory_order_relaxed);
  auto bigger = std::make_unique<Array>((old->mask + 1) * 2);
  for (uint32_t i = 0; i <= old->mask; ++i) {
    IndexEntry* entry = old->slots[i].load(std::memory_order_relaxed);
    if (!entry) continue;
    bigger->slots[entry->index.load(std::memory_order_relaxed) & bigger->mask].store(entry, std::memory_order_relaxed);
    ++bigger->used;
  }
  array_.store(bigger.release(), std::memory_order_release);
  reclaimer_.retire(std::unique_ptr<Retired>(old));
}

}  // namespace wireguard
