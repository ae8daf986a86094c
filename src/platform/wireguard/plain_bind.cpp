// Larger socket buffers than the default let bursts through while a thread is busy encrypting; the
// sizes are requested, and the kernel may grant less.
#include "platform/wireguard/plain_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.hpp"

namespace wireguard {

namespace {

enum Lane { ReceiveLane = 0, SendLane = 1 };
constexpr int SocketBufferSize = 4 << 20;

// Room for the datagrams one recvmmsg may return. The slots are allocated untouched, so memory is used
// only as far as datagrams actually fill them.
struct ReceiveBatch {
  static constexpr int Size = 32;
  static constexpr size_t SlotSize = 65536;

  ReceiveBatch() : data(std::make_unique_for_overwrite<uint8_t[]>(Size * SlotSize)) {}
  uint8_t* slot(int index) { return data.get() + static_cast<size_t>(index) * SlotSize; }

  int receive(int fd) {
    for (int i = 0; i < Size; ++i) {
      vectors[i] = {slot(i), SlotSize};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    return ::recvmmsg(fd, headers, Size, MSG_DONTWAIT, nullptr);
  }

  std::unique_ptr<uint8_t[]> data;
  mmsghdr headers[Size];
  iovec vectors[Size];
  sockaddr_in sources[Size];
  int count = 0;
  int next = 0;
};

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

  // One datagram per call, as the contract says; underneath, one recvmmsg takes everything already
  // queued (up to a batch), which saves a system call per datagram when traffic is heavy.
  auto batch = std::make_shared<ReceiveBatch>();
  ReceiveFunc receive = [socket, batch](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                        std::span<plainEndpoint> endpoints) -> IoResult {
    if (buffers.empty()) return {};
    if (batch->next == batch->count) {
      const int n = socket->run(ReceiveLane, POLLIN, [&](int s) { return batch->receive(s); });
      if (n < 0) return {0, errno};
      batch->count = n;
      batch->next = 0;
    }
    const int at = batch->next++;
    const size_t size = std::min<size_t>(batch->headers[at].msg_len, buffers[0].size());
    std::memcpy(buffers[0].data(), batch->slot(at), size);
    sizes[0] = size;
    const sockaddr_in& from = batch->sources[at];
    endpoints[0] = plainEndpoint{base::IpAddress::v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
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
  if (endpoint.ip.is4()) {
    auto* to = reinterpret_cast<sockaddr_in*>(&storage);
    to->sin_family = AF_INET;
    to->sin_port = htons(endpoint.port);
    std::memcpy(&to->sin_addr, endpoint.ip.bytes().data(), 4);
    length = sizeof(sockaddr_in);
  } else if (endpoint.ip.is6()) {
    auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
    to->sin6_family = AF_INET6;
    to->sin6_port = htons(endpoint.port);
    std::memcpy(&to->sin6_addr, endpoint.ip.bytes().data(), 16);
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
