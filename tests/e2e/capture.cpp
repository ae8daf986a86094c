// AF_PACKET with SOCK_DGRAM gives the IP packet without the link header.
#include "capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "netns.hpp"

namespace e2e {

UdpCapture::UdpCapture(const std::string& ns, const std::string& interface) {
  // A socket belongs to the namespace it is created in and stays there, so later reads need no
  // switch. Interface indexes are per namespace too.
  inNamespace(ns, [&] {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("packet capture on " + interface + ": " + std::strerror(errno));
    }
  });
}

UdpCapture::~UdpCapture() { ::close(fd_); }

// Takes at most one packet. Nothing is returned for a timeout and for a packet that does not
// match; next() repeats the call until its deadline.
std::optional<std::vector<uint8_t>> UdpCapture::nextFrom(const std::string& source, uint16_t port,
                                                         std::chrono::steady_clock::time_point deadline) {
  in_addr wanted{};
  inet_pton(AF_INET, source.c_str(), &wanted);
  std::vector<uint8_t> packet(65536);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait without end.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
  const ssize_t n = ::recv(fd_, packet.data(), packet.size(), 0);
  // 28 is the shortest IPv4 header, 20 bytes, plus 8 for UDP; protocol 17 is UDP.
  if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t header = (packet[0] & 15u) * 4;
  if (std::memcmp(packet.data() + 12, &wanted, 4) != 0) return std::nullopt;
  const uint16_t destinationPort = static_cast<uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
  // The length check keeps the start of the payload from lying past its end when the header has
  // options.
  if (destinationPort != port || static_cast<size_t>(n) < header + 8) return std::nullopt;
  return std::vector<uint8_t>(packet.begin() + static_cast<long>(header + 8), packet.begin() + n);
}

uint16_t sendUdp(const std::string& ns, const std::string& address, uint16_t port, const std::vector<uint8_t>& payload) {
  uint16_t sourcePort = 0;
  inNamespace(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sockaddr_in own{};
    // The kernel picks the source port during sendto, so it can be asked for only afterwards.
    socklen_t length = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    sourcePort = ntohs(own.sin_port);
    ::close(fd);
  });
  return sourcePort;
}

}  // namespace e2e
