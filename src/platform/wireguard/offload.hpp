// Segmentation and coalescing for a TUN adapter with offloads: the kernel hands over TCP (and UDP)
// packets of up to 64 KiB with a virtio-net header, which are cut here into MTU-sized packets with
// their own IP and transport headers and checksums; in the other direction, consecutive packets of one
// TCP flow are merged into one large packet that the kernel splits again (or takes as it is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wireguard::offload {

// The virtio-net header in front of every packet on the TUN file (the kernel's own header cannot be
// included from C++), in host byte order as the kernel uses it on little-endian machines.
struct VirtioHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t headerLength = 0;  // IP and transport headers
  uint16_t gsoSize = 0;       // payload per segment
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;  // from checksumStart to the checksum field
};
static_assert(sizeof(VirtioHeader) == 10);

inline constexpr size_t VirtioHeaderSize = sizeof(VirtioHeader);
inline constexpr uint8_t NeedsChecksum = 1;
inline constexpr uint8_t GsoNone = 0, GsoTcp4 = 1, GsoUdpL4 = 5, GsoTcp6 = 4, GsoEcn = 0x80;

// Splits `packet` (an IP packet that the kernel described with `header`) into out[i] from `offset` on,
// storing the lengths in sizes[i]. A packet without segmentation is copied as it is, with its checksum
// completed when the header asks for that. Returns the number of packets, or -EINVAL for a header that
// does not fit the packet and -ENOBUFS when the packets do not fit `out`.
int split(const VirtioHeader& header, std::span<uint8_t> packet, std::span<const std::span<uint8_t>> out,
          std::span<size_t> sizes, size_t offset);

// One packet to write: `first` with the transport payloads of `rest` appended in order. `header` says
// how the kernel should treat it (all zero for a packet written as it is).
struct Merged {
  VirtioHeader header;
  size_t first = 0;
  size_t restBegin = 0;  // into Coalescer::followers()
  size_t restEnd = 0;
  size_t headerLength = 0;  // IP and TCP headers of each follower, skipped when writing it
};

// Plans the merging of a batch of IP packets. The first packet of each group is rewritten in place
// (lengths, IPv4 header checksum, TCP flags and the partial checksum the kernel completes); the others
// are read only. Packets of different flows keep their order within each flow.
class Coalescer {
 public:
  // Replaces the previous plan; `packets` must stay alive and unmoved while the plan is used.
  void plan(std::span<const std::span<uint8_t>> packets);
  const std::vector<Merged>& groups() const { return groups_; }
  const std::vector<size_t>& followers() const { return followers_; }

 private:
  struct Open {
    size_t group;        // into groups_
    size_t segment;      // payload size of the first packet; the others are no larger
    size_t total;        // IP packet length after merging
    uint32_t nextSeq;
    bool closed;         // a short segment or PSH ended it
    std::vector<size_t> members;
  };
  void finish(Open& open, std::span<const std::span<uint8_t>> packets);

  std::vector<Merged> groups_;
  std::vector<size_t> followers_;
  std::vector<Open> open_;
};

}  // namespace wireguard::offload
