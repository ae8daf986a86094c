// The socket comes from udp_socket; receiving drains the socket's queue with one recvmmsg and hands the
// datagrams out one at a time.
#include "platform/wireguard/plain_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/wireguard/udp_socket.hpp"

namespace wireguard {

namespace {

enum Lane { ReceiveLane = 0, SendLane = 1 };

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

}  // namespace

plainBind::~plainBind() { close(); }

Bind::Opened plainBind::open(uint16_t port) {
  std::lock_guard lock(mutex_);
  if (conn_.load(std::memory_order_relaxed)) throw base::systemError(EBUSY, "listen udp4");
  const UdpSocket udp = openUdpSocket(port);
  sockets_.push_back(std::make_unique<PollableFd>(udp.fd));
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
  return Opened{{std::move(receive)}, udp.port};
}

void plainBind::close() {
  std::lock_guard lock(mutex_);
  if (PollableFd* socket = conn_.exchange(nullptr)) socket->close();
}

IoResult plainBind::send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) {
  PollableFd* socket = conn_.load(std::memory_order_acquire);
  if (!socket) return {0, ErrClosed};
  sockaddr_storage storage;
  const socklen_t length = endpointAddress(endpoint, storage);
  if (length == 0) return {0, EDESTADDRREQ};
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
