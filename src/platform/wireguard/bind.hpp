// What the device needs from a UDP transport: open on a port, receive through the functions that
// open() returns, send to an endpoint, close. Batch-shaped like the TUN interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/wireguard/endpoint.hpp"
#include "platform/wireguard/pollable_fd.hpp"

namespace wireguard {

// Reads datagrams into buffers[i], their lengths into sizes[i] and their senders into endpoints[i].
using ReceiveFunc = std::function<IoResult(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                           std::span<plainEndpoint> endpoints)>;

class Bind {
 public:
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;
  };

  virtual ~Bind() = default;
  // Listens on `port` (0 lets the system choose). Throws std::system_error.
  virtual Opened open(uint16_t port) = 0;
  virtual void close() = 0;
  virtual void setMark(uint32_t mark) = 0;
  virtual IoResult send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) = 0;
  virtual std::optional<plainEndpoint> parseEndpoint(std::string_view text) const = 0;
  virtual size_t batchSize() const = 0;
};

}  // namespace wireguard
