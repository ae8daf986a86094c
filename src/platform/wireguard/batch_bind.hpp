// batchBind: the IPv4 UDP transport that moves many datagrams per system call: recvmmsg with UDP_GRO
// (the kernel joins datagrams of one sender into one buffer, cut apart here) and sendmmsg with
// UDP_SEGMENT (equal-sized datagrams to one endpoint leave as one buffer that the kernel cuts). Each
// offload is probed when the socket opens and dropped for good the first time the kernel refuses it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wireguard/bind.hpp"

namespace wireguard {

class batchBind final : public Bind {
 public:
  static constexpr size_t BatchSize = 128;

  batchBind() = default;
  ~batchBind() override;

  Opened open(uint16_t port) override;
  void close() override;
  void setMark(uint32_t) override {}
  IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) override;
  std::optional<plainEndpoint> parseEndpoint(std::string_view text) const override { return wireguard::parseEndpoint(text); }
  size_t batchSize() const override { return BatchSize; }

  // Whether the socket now in use segments on send and coalesces on receive.
  bool segmenting() const { return gso_.load(std::memory_order_relaxed); }
  bool coalescing() const { return gro_.load(std::memory_order_relaxed); }

 private:
  IoResult sendEach(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers, const sockaddr* to,
                    socklen_t length);
  IoResult sendSegmented(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers, const sockaddr* to,
                         socklen_t length);

  std::mutex mutex_;  // open and close
  std::atomic<PollableFd*> conn_{nullptr};
  std::atomic<bool> gso_{false};
  std::atomic<bool> gro_{false};
  // Every socket ever opened stays allocated until the bind goes away: a sender may still hold the
  // pointer it loaded just before a close (PollableFd makes the use itself safe).
  std::vector<std::unique_ptr<PollableFd>> sockets_;
};

}  // namespace wireguard
