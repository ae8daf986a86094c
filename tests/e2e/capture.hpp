// Raw packet capture on a namespace's interface and injection of UDP datagrams, for replaying what a
// tunnel end sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class UdpCapture {
 public:
  // Watches IPv4 UDP on `interface` in namespace `ns`.
  UdpCapture(const std::string& ns, const std::string& interface);
  ~UdpCapture();
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;

  // The payload of the next datagram from `source` to port `port` whose payload satisfies `accept`.
  template <class Accept>
  std::optional<std::vector<uint8_t>> next(const std::string& source, uint16_t port, Accept accept,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto payload = nextFrom(source, port, deadline);
      if (payload && accept(*payload)) return payload;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::vector<uint8_t>> nextFrom(const std::string& source, uint16_t port,
                                               std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

// Sends `payload` to address:port from an unbound UDP socket in namespace `ns`; returns the source port.
uint16_t sendUdp(const std::string& ns, const std::string& address, uint16_t port, const std::vector<uint8_t>& payload);

}  // namespace e2e
