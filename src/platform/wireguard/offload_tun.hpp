// offloadTUN: a Linux TUN interface with a virtio-net header on every packet and segmentation
// offloads switched on, so that the kernel hands over TCP (and, where it can, UDP) packets of up to
// 64 KiB before cutting them to the MTU, and takes merged TCP packets that it cuts again itself.
#pragma once

#include <memory>
#include <string>

#include "platform/wireguard/offload.hpp"
#include "platform/wireguard/tun_file.hpp"

namespace wireguard {

class offloadTUN final : public TunFile {
 public:
  // Enough packets for 64 KiB cut at the smallest segment TCP over IPv6 uses by default.
  static constexpr size_t BatchSize = 128;

  offloadTUN(int fd, std::string name, int mtu);

  // Reads one packet from the kernel and stores its segments in buffers[0..n).
  IoResult read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override;
  // Writes the packets, merging consecutive TCP segments of one flow; rewrites the merged ones' headers.
  IoResult write(std::span<const std::span<uint8_t>> buffers, size_t offset) override;
  size_t batchSize() const override { return BatchSize; }

 private:
  std::unique_ptr<uint8_t[]> readBuffer_;  // the reading thread's
  offload::Coalescer coalescer_;           // the writing thread's
  std::vector<std::span<uint8_t>> packets_;
};

// Opens /dev/net/tun with a virtio-net header and offloads on the interface `name` (created when
// missing). Returns null when the kernel refuses either, so that the caller can fall back to plainTUN.
// Throws base::Error "open /dev/net/tun: ..." or "TUNSETIFF <name>: ..." as createPlainTUN does.
std::unique_ptr<offloadTUN> createOffloadTUN(const std::string& name, int mtu);

}  // namespace wireguard
