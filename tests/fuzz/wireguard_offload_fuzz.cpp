// The TUN adapter's segmentation and merging with arbitrary input. The first byte picks the half: a
// virtio-net header and one packet to split, as the kernel might describe it; or a batch of packets to
// merge, each a two-byte length and its bytes, as decrypted packets from a peer arrive. Every packet
// written must be whole: the merged length of a group never exceeds what an IP packet can carry, and
// each packet of the batch is written exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/wireguard/offload.hpp"

using namespace wireguard::offload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool splitting = data[0] & 1;
  ++data;
  --size;
  if (splitting) {
    if (size < VirtioHeaderSize) return 0;
    VirtioHeader header;
    std::memcpy(&header, data, sizeof header);
    std::vector<uint8_t> packet(data + VirtioHeaderSize, data + size);
    static std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(1600));
    std::vector<std::span<uint8_t>> out(storage.begin(), storage.end());
    std::vector<size_t> sizes(out.size());
    const int n = split(header, packet, out, sizes, 16);
    for (int i = 0; i < n; ++i) {
      if (sizes[static_cast<size_t>(i)] + 16 > storage[static_cast<size_t>(i)].size()) std::abort();
    }
    return 0;
  }
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + 2 <= size && packets.size() < 128;) {
    const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  std::vector<std::span<uint8_t>> spans(packets.begin(), packets.end());
  Coalescer coalescer;
  coalescer.plan(spans);
  std::vector<int> written(packets.size(), 0);
  for (const Merged& group : coalescer.groups()) {
    size_t total = packets[group.first].size();
    ++written[group.first];
    for (size_t i = group.restBegin; i < group.restEnd; ++i) {
      const size_t follower = coalescer.followers()[i];
      ++written[follower];
      if (packets[follower].size() < group.headerLength) std::abort();
      total += packets[follower].size() - group.headerLength;
    }
    if (group.restEnd > group.restBegin && total > 65535) std::abort();
  }
  for (int count : written) {
    if (count != 1) std::abort();
  }
  return 0;
}
