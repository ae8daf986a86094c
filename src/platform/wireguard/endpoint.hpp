// plainEndpoint, a peer's address as the UDP transport knows it, and the lock-free cell in which a
// peer keeps it: the sending thread reads it for every packet while roaming may change it at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/ip_address.hpp"

namespace wireguard {

// Address bytes (4 or 16) followed by the port, least significant byte first.
struct EndpointBytes {
  std::array<uint8_t, 18> data{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {data.data(), size}; }
};

struct plainEndpoint {
  // An IPv4-mapped IPv6 address is stored as IPv4: the transport sends over an IPv4 socket.
  base::IpAddress ip;
  uint16_t port = 0;

  void clearSrc() {}
  std::string srcToString() const { return ""; }
  std::optional<base::IpAddress> srcIP() const { return std::nullopt; }
  base::IpAddress dstIP() const { return ip; }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string dstToString() const;
  EndpointBytes dstToBytes() const;

  bool valid() const { return ip.valid(); }
  bool operator==(const plainEndpoint&) const = default;
};

// An IP literal with a port, such as 192.0.2.1:51820 or [2001:db8::1]:51820 (a %zone after an IPv6
// address is accepted and dropped). No name resolution.
std::optional<plainEndpoint> parseEndpoint(std::string_view text);

class AtomicEndpoint {
 public:
  plainEndpoint load() const;
  void store(const plainEndpoint& endpoint);
  // Stores only when different, so an unchanged endpoint costs the writer no more than a read.
  void update(const plainEndpoint& endpoint) {
    if (!(load() == endpoint)) store(endpoint);
  }

 private:
  std::atomic<uint32_t> sequence_{0};  // odd while a writer is busy
  std::atomic<uint64_t> words_[3] = {};
  std::mutex writer_;
};

}  // namespace wireguard
