// The crypto workers: batches handed over from several data threads at once, some items held back so
// that workers finish out of order, must come back complete, each item done exactly once, so that the
// caller can send every peer's packets in the order it read them.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/crypto_pool.hpp"

namespace {

using namespace wireguard;

constexpr size_t PacketSize = 64;

struct Packet {
  size_t peer = 0;
  uint64_t counter = 0;
  std::array<uint8_t, PacketSize + crypto::TagSize> buffer{};
};

// One data thread: `batches` batches of `batchSize` packets for `peers` peers in turn, each sealed in
// place by the pool under the counter taken before the hand-over; every fifth item sleeps first. Back
// on the caller, the batch is opened in order. Returns a description of the first fault, or "".
std::string playDataThread(CryptoPool& pool, size_t peers, size_t batches, size_t batchSize) {
  std::vector<SecretKey> keys(peers);
  for (size_t p = 0; p < peers; ++p) keys[p] = crypto::generatePrivateKey();
  std::vector<uint64_t> nextCounter(peers, 0);
  std::vector<uint64_t> delivered(peers, 0);
  std::vector<Packet> batch(batchSize);
  for (size_t b = 0; b < batches; ++b) {
    for (size_t i = 0; i < batchSize; ++i) {
      Packet& packet = batch[i];
      packet.peer = (b + i) % peers;
      packet.counter = nextCounter[packet.peer]++;
      packet.buffer.fill(0);
      std::memcpy(packet.buffer.data(), &packet.counter, sizeof packet.counter);
      packet.buffer[8] = static_cast<uint8_t>(packet.peer);
    }
    std::vector<std::atomic<int>> calls(batchSize);
    auto seal = [&](size_t i) {
      if (i % 5 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
      Packet& packet = batch[i];
      crypto::seal(keys[packet.peer], packet.counter, {packet.buffer.data(), PacketSize}, {}, packet.buffer.data());
      calls[i].fetch_add(1);
    };
    pool.run(batch.size(), seal);
    for (size_t i = 0; i < batchSize; ++i) {
      if (calls[i].load() != 1) return "item " + std::to_string(i) + " ran " + std::to_string(calls[i].load()) + " times";
      Packet& packet = batch[i];
      if (!crypto::open(keys[packet.peer], packet.counter, packet.buffer, {}, packet.buffer.data())) {
        return "item " + std::to_string(i) + " of batch " + std::to_string(b) + " does not open";
      }
      uint64_t sequence = 0;
      std::memcpy(&sequence, packet.buffer.data(), sizeof sequence);
      if (sequence != delivered[packet.peer] || packet.buffer[8] != packet.peer) {
        return "peer " + std::to_string(packet.peer) + " got " + std::to_string(sequence) + " where " +
               std::to_string(delivered[packet.peer]) + " was due";
      }
      ++delivered[packet.peer];
    }
  }
  for (size_t p = 0; p < peers; ++p) {
    if (delivered[p] != nextCounter[p]) return "peer " + std::to_string(p) + " lost packets";
  }
  return "";
}

TEST(CryptoPool, KeepsEveryPeersPacketsWhenWorkersFinishOutOfOrder) {
  // More data threads than the pool offers slots for, so some batches run on their caller alone.
  constexpr size_t Callers = CryptoPool::MaxBatches + 2;
  for (const size_t workers : {0, 1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    CryptoPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    std::vector<std::string> faults(Callers);
    std::vector<std::thread> callers;
    for (size_t c = 0; c < Callers; ++c) {
      callers.emplace_back([&, c] { faults[c] = playDataThread(pool, 3 + c % 2, 40, 24); });
    }
    for (std::thread& caller : callers) caller.join();
    for (size_t c = 0; c < Callers; ++c) EXPECT_EQ(faults[c], "") << "caller " << c;
  }
}

TEST(CryptoPool, WorkersShareABatchAndWithoutWorkersTheCallerDoesItAll) {
  struct Case {
    size_t workers;
    bool stopped;  // stopped before the batch: its workers are gone
    size_t expectedThreads;
  };
  for (const Case& c : {Case{0, false, 1}, Case{1, false, 2}, Case{2, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers" + (c.stopped ? ", stopped" : ""));
    CryptoPool pool(c.workers);
    if (c.stopped) pool.stop();
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    // Where a second thread is expected, each item waits a while for it, so a worker that never
    // joins shows as one thread, and a worker that joins cuts the wait short.
    const auto patience = std::chrono::seconds(c.expectedThreads > 1 ? 10 : 0);
    auto job = [&](size_t) {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait_for(lock, patience, [&] { return threads.size() > 1; });
    };
    pool.run(2, job);
    EXPECT_EQ(threads.size(), c.expectedThreads);
    if (c.expectedThreads == 1) {
      EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    }
  }
}

}  // namespace
