// The socket comes from udp_socket; receiving drains the socket's queue with one recvmmsg and hands the
// datagrams out one at a time.
#include "platform/wireguard/plain_bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/wireguard/udp_socket.hpp"

namespace wireguard {

namespace {

enum Lane { ReceiveLane = 0, SendLane = 1 };

// Datagrams one recvmmsg returns at most.
constexpr int ReceiveBatchSize = 32;

}  // namespace

Bind::Opened plainBind::open(uint16_t port) {
  const Current current = openSocket(port);
  PollableFd* socket = current.socket;

  // One datagram per call, as the contract says; underneath, one recvmmsg takes everything already
  // queued (up to a batch), which saves a system call per datagram when traffic is heavy.
  auto batch = std::make_shared<ReceiveBatch>(ReceiveBatchSize, false);
  ReceiveFunc receive = [socket, batch](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                        std::span<plainEndpoint> endpoints) -> IoResult {
    if (buffers.empty()) return {};
    if (batch->next == batch->count) {
      if (const int error = batch->fill(*socket, ReceiveLane)) return {0, error};
    }
    const int at = batch->next++;
    const size_t size = std::min<size_t>(batch->length(at), buffers[0].size());
    std::memcpy(buffers[0].data(), batch->slot(at), size);
    sizes[0] = size;
    endpoints[0] = batch->source(at);
    return {1, 0};
  };
  return Opened{{std::move(receive)}, current.port};
}

IoResult plainBind::send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) {
  const SendTarget target = sendTarget(endpoint);
  if (target.error != 0) return {0, target.error};
  IoResult result;
  for (const std::span<const uint8_t>& buffer : buffers) {
    const ssize_t n = target.socket->run(SendLane, POLLOUT, [&](int s) {
      return ::sendto(s, buffer.data(), buffer.size(), 0, reinterpret_cast<const sockaddr*>(&target.address),
                      target.length);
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
