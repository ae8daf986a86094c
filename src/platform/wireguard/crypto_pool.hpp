// Worker threads that share the sealing and opening of a batch with the data thread that read it.
// A data thread prepares every packet of its batch in order (counters, headers, lookups), hands the
// batch here, takes part in the work itself, and gets control back once every packet is done; it then
// sends or delivers the batch in the order it was read, so a peer's packets never change order. The
// keypairs the work reads stay alive because the data thread holds its reclaimer span for the whole
// batch. Nothing is allocated per batch: the batch description lives on the caller's stack and the
// pool keeps a fixed table of the batches in progress.
//
// Bounded: at most `MaxBatches` batches are offered to the workers at once (one per data thread is
// all the device needs). A caller that finds the table full does its whole batch alone: it neither
// waits for a slot nor drops packets, and since it is busy it reads nothing new meanwhile, so the
// pressure goes back to the kernel's queues exactly as it does without the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace wireguard {

class CryptoPool {
 public:
  static constexpr size_t MaxBatches = 4;

  // `workers` threads besides the callers; 0 runs every batch on its caller.
  explicit CryptoPool(size_t workers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // The workers to start for this machine: two fewer than the online CPUs, since the device's two
  // data threads (TUN to UDP, UDP to TUN) each work on the batches they hand over. On two cores the
  // data threads already fill the machine and waking a worker costs more than it saves (measured:
  // 0.59 against 0.45-0.53 CPU seconds per Gbit/s at the same throughput), so there are none.
  static size_t workersForMachine();

  size_t workers() const { return threads_.size(); }

  // Stops and joins the workers; no batch may be in progress. Later batches run on their callers.
  // Idempotent.
  void stop();

  // Calls job(i) once for every i below count, on this thread and the workers, and returns when all
  // calls returned. `job` must not throw. Safe to call from several threads at once.
  template <typename Job>
  void run(size_t count, Job& job) {
    run(count, [](void* context, size_t i) { (*static_cast<Job*>(context))(i); }, &job);
  }

 private:
  using Call = void (*)(void* context, size_t i);

  struct Batch {
    Call call = nullptr;
    void* context = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    size_t helpers = 0;  // workers inside the batch (pool lock)
  };

  void run(size_t count, Call call, void* context);
  void workerLoop();
  static void work(Batch& batch);
  Batch* offered();  // pool lock held

  std::mutex mutex_;
  std::condition_variable workCv_;  // a batch was offered, or the pool stops
  std::condition_variable doneCv_;  // a worker left a batch
  Batch* batches_[MaxBatches] = {};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wireguard
