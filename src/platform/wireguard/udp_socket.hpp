// What both UDP transports share: the listening IPv4 socket with large buffers, an endpoint as a
// socket address, and the batch one recvmmsg fills.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wireguard/endpoint.hpp"
#include "platform/wireguard/pollable_fd.hpp"

namespace wireguard {

struct UdpSocket {
  int fd = -1;
  uint16_t port = 0;  // the port actually bound
};

// A UDP socket on all IPv4 addresses and `port` (0 lets the system choose). Throws std::system_error
// "listen udp4 0.0.0.0:<port>: ...".
UdpSocket openUdpSocket(uint16_t port);

// Fills `storage` with the endpoint's address; returns its length, or 0 for an endpoint without address.
socklen_t endpointAddress(const plainEndpoint& endpoint, sockaddr_storage& storage);

// Room for the buffers one recvmmsg may return, each up to 64 KiB (a buffer the kernel coalesced
// included), handed out across calls. Allocated untouched, so memory is used only as far as datagrams
// actually fill it.
class ReceiveBatch {
 public:
  static constexpr size_t SlotSize = 65536;

  // At most `size` buffers; with `segments`, each also has room for the segment size the kernel reports.
  ReceiveBatch(int size, bool segments);

  // Receives the next batch on `socket` in `lane`, waiting for the first datagram; returns 0, or the errno.
  int fill(PollableFd& socket, int lane);

  uint8_t* slot(int index) { return data_.get() + static_cast<size_t>(index) * SlotSize; }
  size_t length(int index) const { return headers_[static_cast<size_t>(index)].msg_len; }
  plainEndpoint source(int index) const;
  // The segment size of buffer `index`: what the kernel reported, or its whole length.
  size_t segmentSize(int index) const;

  int count = 0;
  int next = 0;       // the buffer being handed out
  size_t offset = 0;  // within it

 private:
  int receive(int fd);

  int size_;
  std::unique_ptr<uint8_t[]> data_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> sources_;
  std::vector<uint8_t> controls_;  // CMSG_SPACE(sizeof(int)) per buffer; empty without segments
};

}  // namespace wireguard
