// batchBind: the IPv4 UDP transport that moves many datagrams per system call: recvmmsg with UDP_GRO
// (the kernel joins datagrams of one sender into one buffer, cut apart here) and sendmmsg with
// UDP_SEGMENT (equal-sized datagrams to one endpoint leave as one buffer that the kernel cuts). Each
// offload is probed when the socket opens and dropped for good the first time the kernel refuses it.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include "platform/wireguard/socket_bind.hpp"

namespace wireguard {

class batchBind final : public SocketBind {
 public:
  static constexpr size_t BatchSize = 128;

  Opened open(uint16_t port) override;
  IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) override;
  size_t batchSize() const override { return BatchSize; }

  // Whether the socket now in use segments on send and coalesces on receive.
  bool segmenting() const { return gso_.load(std::memory_order_relaxed); }
  bool coalescing() const { return gro_.load(std::memory_order_relaxed); }

 private:
  IoResult sendEach(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers, const sockaddr* to,
                    socklen_t length);
  IoResult sendSegmented(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers, const sockaddr* to,
                         socklen_t length);

  std::atomic<bool> gso_{false};
  std::atomic<bool> gro_{false};
};

}  // namespace wireguard
