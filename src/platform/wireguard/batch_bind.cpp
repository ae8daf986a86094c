// Receiving keeps what one recvmmsg returned and hands it out across calls, cutting coalesced buffers
// at the segment size the kernel reports. Sending groups runs of equal-sized datagrams (the last of a
// run may be shorter) into one segmented message each, pointing at the callers' buffers without copying.
#include "platform/wireguard/batch_bind.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/wireguard/udp_socket.hpp"

namespace wireguard {

namespace {

enum Lane { ReceiveLane = 0, SendLane = 1 };

constexpr size_t MaxSegments = 64;        // the kernel's limit per segmented send
constexpr size_t MaxSegmentedBytes = 65000;  // below the 64 KiB a UDP datagram may carry with headers

// Buffers one recvmmsg returns; each may be a coalesced 64 KiB.
constexpr int ReceiveBatchSize = 16;

// True for the errors with which a kernel or device without segmentation refuses a segmented send.
bool segmentationRefused(int error) { return error == EIO || error == EINVAL || error == EOPNOTSUPP; }

}  // namespace

Bind::Opened batchBind::open(uint16_t port) {
  const Current current = openSocket(port, [this](int fd) {
    const int on = 1;
    const int zero = 0;
    gro_.store(::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0, std::memory_order_relaxed);
    gso_.store(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0, std::memory_order_relaxed);
  });
  PollableFd* socket = current.socket;

  auto batch = std::make_shared<ReceiveBatch>(ReceiveBatchSize, true);
  ReceiveFunc receive = [socket, batch](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                        std::span<plainEndpoint> endpoints) -> IoResult {
    const size_t room = std::min({buffers.size(), sizes.size(), endpoints.size()});
    if (room == 0) return {};
    if (batch->next == batch->count) {
      if (const int error = batch->fill(*socket, ReceiveLane)) return {0, error};
    }
    size_t filled = 0;
    while (filled < room && batch->next < batch->count) {
      const int at = batch->next;
      const size_t length = batch->length(at);
      const size_t segment = batch->segmentSize(at);
      const size_t size = std::min({segment, length - batch->offset, buffers[filled].size()});
      std::memcpy(buffers[filled].data(), batch->slot(at) + batch->offset, size);
      sizes[filled] = size;
      endpoints[filled] = batch->source(at);
      ++filled;
      batch->offset += std::min(segment, length - batch->offset);
      if (batch->offset >= length) {
        ++batch->next;
        batch->offset = 0;
      }
    }
    return {filled, 0};
  };
  return Opened{{std::move(receive)}, current.port};
}

IoResult batchBind::send(std::span<const std::span<const uint8_t>> buffers, const plainEndpoint& endpoint) {
  const SendTarget target = sendTarget(endpoint);
  if (target.error != 0) return {0, target.error};
  PollableFd* socket = target.socket;
  const socklen_t length = target.length;
  const auto* to = reinterpret_cast<const sockaddr*>(&target.address);
  if (buffers.size() > 1 && gso_.load(std::memory_order_relaxed)) {
    const IoResult result = sendSegmented(*socket, buffers, to, length);
    if (result.error == 0 || !segmentationRefused(result.error)) return result;
    // Refused: this path stays off, and the rest goes out one datagram at a time.
    gso_.store(false, std::memory_order_relaxed);
    const IoResult rest = sendEach(*socket, buffers.subspan(result.count), to, length);
    return {result.count + rest.count, rest.error};
  }
  return sendEach(*socket, buffers, to, length);
}

IoResult batchBind::sendEach(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers, const sockaddr* to,
                             socklen_t length) {
  mmsghdr messages[BatchSize];
  iovec vectors[BatchSize];
  IoResult result;
  while (result.count < buffers.size()) {
    const size_t n = std::min(buffers.size() - result.count, BatchSize);
    for (size_t i = 0; i < n; ++i) {
      const std::span<const uint8_t> buffer = buffers[result.count + i];
      vectors[i] = {const_cast<uint8_t*>(buffer.data()), buffer.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      messages[i].msg_hdr.msg_namelen = length;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = socket.run(SendLane, POLLOUT, [&](int s) {
      return ::sendmmsg(s, messages, static_cast<unsigned>(n), 0);
    });
    if (sent < 0) {
      result.error = errno;
      return result;
    }
    result.count += static_cast<size_t>(sent);
  }
  return result;
}

IoResult batchBind::sendSegmented(PollableFd& socket, std::span<const std::span<const uint8_t>> buffers,
                                  const sockaddr* to, socklen_t length) {
  mmsghdr messages[BatchSize];
  iovec vectors[BatchSize];
  alignas(cmsghdr) uint8_t controls[BatchSize][CMSG_SPACE(sizeof(uint16_t))];
  size_t firstBuffer[BatchSize + 1];
  IoResult result;
  while (result.count < buffers.size()) {
    // Runs of equal sizes, each ended by a shorter datagram, the segment limit or the byte limit.
    size_t count = 0;
    size_t at = result.count;
    size_t vector = 0;
    while (at < buffers.size() && count < BatchSize && vector < BatchSize) {
      const size_t segment = buffers[at].size();
      const size_t start = at;
      size_t bytes = 0;
      messages[count] = {};
      mmsghdr& message = messages[count];
      message.msg_hdr.msg_name = const_cast<sockaddr*>(to);
      message.msg_hdr.msg_namelen = length;
      message.msg_hdr.msg_iov = &vectors[vector];
      // The first datagram always goes; the others join while they fit.
      do {
        vectors[vector++] = {const_cast<uint8_t*>(buffers[at].data()), buffers[at].size()};
        bytes += buffers[at].size();
        const bool shorter = buffers[at].size() < segment;
        ++at;
        if (shorter) break;
      } while (at < buffers.size() && at - start < MaxSegments && vector < BatchSize &&
               bytes + buffers[at].size() <= MaxSegmentedBytes && buffers[at].size() <= segment);
      message.msg_hdr.msg_iovlen = at - start;
      if (at - start > 1) {
        message.msg_hdr.msg_control = controls[count];
        message.msg_hdr.msg_controllen = sizeof controls[count];
        cmsghdr* c = CMSG_FIRSTHDR(&message.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      firstBuffer[count++] = start;
    }
    firstBuffer[count] = at;
    const int sent = socket.run(SendLane, POLLOUT, [&](int s) {
      return ::sendmmsg(s, messages, static_cast<unsigned>(count), 0);
    });
    if (sent < 0) {
      result.error = errno;
      return result;
    }
    result.count = firstBuffer[sent];
  }
  return result;
}

}  // namespace wireguard
