// Larger socket buffers than the default let bursts through while a thread is busy encrypting; the
// sizes are requested, and the kernel may grant less.
#include "platform/wireguard/plain_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.hpp"

namespace wireguard {

namespace {

enum Lane { ReceiveLane = 0, SendLane = 1 };
constexpr int SocketBufferSize = 4 << 20;

void setBuffers(int fd) {
  for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &SocketBufferSize, sizeof SocketBufferSize) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &SocketBufferSize, sizeof SocketBufferSize);
    }
  }
}

}  // namespace

plainBind::~plainBind() { close(); }

Bind::Opened plainBind::open(uint16_t port) {
  std::lock_guard lock(mutex_);
  if (conn_.load(std::memory_order_relaxed)) throw base::systemError(EBUSY, "listen udp4");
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
  sockets_.push_back(std::make_unique<PollableFd>(fd));
  PollableFd* socket = sockets_.back().get();
  conn_.store(socket, std::memory_order_release);

  ReceiveFunc receive = [socket](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                 std::span<plainEndpoint> endpoints) -> IoResult {
    if (buffers.empty()) return {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = socket->run(ReceiveLane, POLLIN, [&](int s) {
      fromLength = sizeof from;
      return ::recvfrom(s, buffers[0].data(), buffers[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    });
    if (n < 0) return {0, errno};
    sizes[0] = static_cast<size_t>(n);
    endpoints[0] = plainEndpoint{IpAddress::v4(reinterpret_cast<const uint8_t*>(&from.sin_addr)), ntohs(from.sin_port)};
    return {1, 0};
  };
  return Opened{{std::move(receive)}, ntohs(address.sin_port)};
}

void plainBind::close() {
  std::lock_guard lock(mutex_);
  if (PollableFd* socket = conn_.exchange(nullptr)) socket->close();
}

IoResult plainBind::send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) {
  PollableFd* socket = conn_.load(std::memory_order_acquire);
  if (!socket) return {0, ErrClosed};
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (endpoint.ip.family == 4) {
    auto* to = reinterpret_cast<sockaddr_in*>(&storage);
    to->sin_family = AF_INET;
    to->sin_port = htons(endpoint.port);
    std::memcpy(&to->sin_addr, endpoint.ip.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else if (endpoint.ip.family == 6) {
    auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
    to->sin6_family = AF_INET6;
    to->sin6_port = htons(endpoint.port);
    std::memcpy(&to->sin6_addr, endpoint.ip.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    return {0, EDESTADDRREQ};
  }
  IoResult result;
  for (const std::span<const uint8_t>& buffer : buffers) {
    const ssize_t n = socket->run(SendLane, POLLOUT, [&](int s) {
      return ::sendto(s, buffer.data(), buffer.size(), 0, reinterpret_cast<const sockaddr*>(&storage), length);
    });
    if (n < 0) {
      result.error = errno;
      return result;
    }
    ++result.count;
  }
  return result;
}

}  // namespace wireguard
