// plainBind: one IPv4 UDP socket on all addresses, one datagram per call.
#pragma once

#include "platform/wireguard/socket_bind.hpp"

namespace wireguard {

class plainBind final : public SocketBind {
 public:
  Opened open(uint16_t port) override;
  IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) override;
  size_t batchSize() const override { return 1; }
};

}  // namespace wireguard
