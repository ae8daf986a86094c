// Larger socket buffers than the default let bursts through while a thread is busy encrypting; the
// sizes are requested, and the kernel may grant less.
#include "platform/wireguard/udp_socket.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace wireguard {

namespace {

constexpr int SocketBufferSize = 4 << 20;

void setBuffers(int fd) {
  for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &SocketBufferSize, sizeof SocketBufferSize) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &SocketBufferSize, sizeof SocketBufferSize);
    }
  }
}

}  // namespace

UdpSocket openUdpSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::systemError(errno, "listen udp4");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int err = errno;
    ::close(fd);
    throw base::systemError(err, "listen udp4 0.0.0.0:" + std::to_string(port));
  }
  setBuffers(fd);
  return UdpSocket{fd, ntohs(address.sin_port)};
}

socklen_t endpointAddress(const plainEndpoint& endpoint, sockaddr_storage& storage) {
  storage = {};
  if (endpoint.ip.is4()) {
    auto* to = reinterpret_cast<sockaddr_in*>(&storage);
    to->sin_family = AF_INET;
    to->sin_port = htons(endpoint.port);
    std::memcpy(&to->sin_addr, endpoint.ip.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  if (endpoint.ip.is6()) {
    auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
    to->sin6_family = AF_INET6;
    to->sin6_port = htons(endpoint.port);
    std::memcpy(&to->sin6_addr, endpoint.ip.bytes().data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace wireguard
