// The batched UDP transport over real loopback sockets: runs of equal-sized datagrams leave as one
// segmented send and may arrive coalesced, and still come out as the datagrams that were sent, in order,
// whatever room the receiver offers per call.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "platform/wireguard/batch_bind.hpp"

namespace {

using namespace wireguard;
using namespace std::chrono_literals;

TEST(BatchBind, DatagramsArriveAsSentWhateverTheBatching) {
  batchBind sender;
  batchBind receiver;
  const Bind::Opened from = sender.open(0);
  Bind::Opened to = receiver.open(0);
  ASSERT_EQ(to.receivers.size(), 1u);
  const plainEndpoint source{base::parseIpAddress("127.0.0.1"), from.port};
  const plainEndpoint destination{base::parseIpAddress("127.0.0.1"), to.port};

  // Runs of equal sizes, each ended by a shorter one, a larger one after a run, a single datagram, and
  // more than one segmented send can carry.
  std::vector<size_t> lengths = {1000, 1000, 1000, 1000, 1000, 300, 1400, 1400, 1400, 20, 1500};
  lengths.insert(lengths.end(), 70, 900);
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> d(lengths[i]);
    std::iota(d.begin(), d.end(), static_cast<uint8_t>(i));
    datagrams.push_back(std::move(d));
  }
  std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
  const IoResult sent = sender.send(spans, destination);
  EXPECT_EQ(sent.error, 0);
  EXPECT_EQ(sent.count, datagrams.size());

  for (size_t room : {size_t{3}, size_t{128}}) {
    SCOPED_TRACE(room);
    if (room == 128) {
      ASSERT_EQ(sender.send(spans, destination).count, datagrams.size());
    }
    std::vector<std::vector<uint8_t>> storage(room, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<size_t> sizes(room);
    std::vector<plainEndpoint> sources(room);
    size_t got = 0;
    while (got < datagrams.size()) {
      const IoResult received = to.receivers[0](buffers, sizes, sources);
      ASSERT_EQ(received.error, 0);
      ASSERT_GT(received.count, 0u);
      ASSERT_LE(received.count, room);
      for (size_t i = 0; i < received.count; ++i, ++got) {
        ASSERT_LT(got, datagrams.size());
        EXPECT_EQ(std::vector<uint8_t>(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i])), datagrams[got])
            << "datagram " << got;
        EXPECT_EQ(sources[i], source);
      }
    }
  }

  // Closing wakes a receiver that is waiting; sends afterwards report the closed error.
  std::vector<uint8_t> buffer(2048);
  const std::span<uint8_t> one[1] = {buffer};
  size_t size[1];
  plainEndpoint from1[1];
  IoResult blocked;
  std::thread waiter([&] { blocked = to.receivers[0](one, size, from1); });
  std::this_thread::sleep_for(50ms);
  receiver.close();
  waiter.join();
  EXPECT_EQ(blocked.error, ErrClosed);
  EXPECT_EQ(receiver.send(spans, source).error, ErrClosed);
}

}  // namespace
