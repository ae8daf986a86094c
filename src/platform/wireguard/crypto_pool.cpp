// A batch is offered in the table until its caller has claimed the last index; workers count
// themselves in and out under the pool lock, so the caller, after withdrawing the batch, knows that
// every claimed index is finished once no worker is inside. Every wait is on a condition that is
// changed under the same lock, so no wakeup is lost.
#include "platform/wireguard/crypto_pool.hpp"

#include <unistd.h>

namespace wireguard {

CryptoPool::CryptoPool(size_t workers) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
}

CryptoPool::~CryptoPool() { stop(); }

void CryptoPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

size_t CryptoPool::workersForMachine() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 2 ? static_cast<size_t>(online - 2) : 0;
}

void CryptoPool::work(Batch& batch) {
  for (size_t i = batch.next.fetch_add(1, std::memory_order_relaxed); i < batch.count;
       i = batch.next.fetch_add(1, std::memory_order_relaxed)) {
    batch.call(batch.context, i);
  }
}

CryptoPool::Batch* CryptoPool::offered() {
  for (Batch* batch : batches_) {
    if (batch && batch->next.load(std::memory_order_relaxed) < batch->count) return batch;
  }
  return nullptr;
}

void CryptoPool::run(size_t count, Call call, void* context) {
  Batch batch;
  batch.call = call;
  batch.context = context;
  batch.count = count;
  Batch** slot = nullptr;
  if (count > 1 && !threads_.empty()) {
    std::lock_guard lock(mutex_);
    for (Batch*& entry : batches_) {
      if (!entry) {
        entry = &batch;
        slot = &entry;
        break;
      }
    }
  }
  if (slot) workCv_.notify_all();
  work(batch);
  if (!slot) return;
  std::unique_lock lock(mutex_);
  *slot = nullptr;
  doneCv_.wait(lock, [&] { return batch.helpers == 0; });
}

void CryptoPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The batch is taken in the same look that found it: its caller claims indices without the lock,
    // so a second look may find it finished.
    Batch* found = nullptr;
    workCv_.wait(lock, [&] { return stopping_ || (found = offered()) != nullptr; });
    if (stopping_) return;
    Batch& batch = *found;
    ++batch.helpers;
    lock.unlock();
    work(batch);
    lock.lock();
    if (--batch.helpers == 0) doneCv_.notify_all();
  }
}

}  // namespace wireguard
