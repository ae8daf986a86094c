// Larger socket buffers than the default let bursts through while a thread is busy encrypting; the
// sizes are requested, and the kernel may grant less.
#include "platform/wireguard/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace wireguard {

namespace {

constexpr int SocketBufferSize = 4 << 20;
// Control room per received buffer: the one int of a UDP_GRO segment size. Kept a multiple of the
// header's alignment so that every buffer's room starts aligned.
constexpr size_t ControlSpace = CMSG_SPACE(sizeof(int));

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

ReceiveBatch::ReceiveBatch(int size, bool segments)
    : size_(size),
      data_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size) * SlotSize)),
      headers_(static_cast<size_t>(size)),
      vectors_(static_cast<size_t>(size)),
      sources_(static_cast<size_t>(size)),
      controls_(segments ? static_cast<size_t>(size) * ControlSpace : 0) {}

int ReceiveBatch::fill(PollableFd& socket, int lane) {
  const int n = socket.run(lane, POLLIN, [&](int s) { return receive(s); });
  if (n < 0) return errno;
  count = n;
  next = 0;
  offset = 0;
  return 0;
}

int ReceiveBatch::receive(int fd) {
  for (size_t i = 0; i < static_cast<size_t>(size_); ++i) {
    vectors_[i] = {slot(static_cast<int>(i)), SlotSize};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &sources_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
    if (!controls_.empty()) {
      headers_[i].msg_hdr.msg_control = controls_.data() + i * ControlSpace;
      headers_[i].msg_hdr.msg_controllen = ControlSpace;
    }
  }
  return ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(size_), MSG_DONTWAIT, nullptr);
}

plainEndpoint ReceiveBatch::source(int index) const {
  const sockaddr_in& from = sources_[static_cast<size_t>(index)];
  return plainEndpoint{base::IpAddress::v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
}

size_t ReceiveBatch::segmentSize(int index) const {
  const msghdr& message = headers_[static_cast<size_t>(index)].msg_hdr;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<size_t>(size);
    }
  }
  return length(index);
}

}  // namespace wireguard
