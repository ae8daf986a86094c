// plainBind: one IPv4 UDP socket on all addresses, one datagram per call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wireguard/bind.hpp"

namespace wireguard {

class plainBind final : public Bind {
 public:
  plainBind() = default;
  ~plainBind() override;

  Opened open(uint16_t port) override;
  void close() override;
  void setMark(uint32_t) override {}
  IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) override;
  std::optional<plainEndpoint> parseEndpoint(std::string_view text) const override { return wireguard::parseEndpoint(text); }
  size_t batchSize() const override { return 1; }

 private:
  std::mutex mutex_;  // open and close
  std::atomic<PollableFd*> conn_{nullptr};
  // Every socket ever opened stays allocated until the bind goes away: a sender may still hold the
  // pointer it loaded just before a close (PollableFd makes the use itself safe).
  std::vector<std::unique_ptr<PollableFd>> sockets_;
};

}  // namespace wireguard
