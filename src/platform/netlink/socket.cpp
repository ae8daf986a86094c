// The exchange reads whole datagrams into one buffer of a fixed size, larger than any message the kernel
// builds for a dump, and refuses a truncated one rather than reading past what arrived. Replies that
// carry another sequence number or port belong to an earlier exchange that ended early; they are read
// and dropped so that they cannot be taken for this one's answer.
#include "platform/netlink/socket.hpp"

#include <libmnl/libmnl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/base/error.hpp"
#include "platform/base/key_bytes.hpp"

namespace netlink {

namespace {

// The kernel allocates dump messages of at most 32 KiB, however large the reader's buffer.
constexpr size_t ReceiveBufferSize = 32 * 1024;
constexpr int DumpAttempts = 3;

}  // namespace

Socket::Socket(int bus) : buffer_(ReceiveBufferSize) {
  socket_ = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (socket_ == nullptr) throw base::systemError(errno, "open netlink socket");
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int code = errno;
    mnl_socket_close(socket_);
    throw base::systemError(code, "open netlink socket");
  }
  // Errors then quote only the failed request's header, not the whole request (keys included).
  int one = 1;
  mnl_socket_setsockopt(socket_, NETLINK_CAP_ACK, &one, sizeof one);
  portId_ = mnl_socket_get_portid(socket_);
  sequence_ = static_cast<uint32_t>(::time(nullptr));
}

Socket::~Socket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

void Socket::request(nlmsghdr& request, const MessageHandler& onMessage) { exchange(request, onMessage); }

void Socket::dump(nlmsghdr& request, const std::function<void()>& restart, const MessageHandler& onMessage) {
  for (int attempt = 0; attempt < DumpAttempts; ++attempt) {
    if (attempt > 0) restart();
    if (exchange(request, onMessage)) return;
  }
  throw base::systemError(EINTR, "netlink dump kept changing while it was read");
}

bool Socket::exchange(nlmsghdr& request, const MessageHandler& onMessage) {
  const uint32_t sequence = ++sequence_;
  request.nlmsg_seq = sequence;
  request.nlmsg_pid = 0;
  if (mnl_socket_sendto(socket_, &request, request.nlmsg_len) < 0) throw base::systemError(errno, "send netlink request");

  std::exception_ptr failure;
  int kernelError = 0;
  bool consistent = true;
  bool finished = false;
  size_t used = 0;
  while (!finished) {
    const ssize_t received = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (received < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      base::wipeBytes(buffer_.data(), used);
      // ENOSPC: libmnl's word for a datagram larger than the buffer.
      throw base::systemError(code, "receive netlink reply");
    }
    used = std::max(used, static_cast<size_t>(received));
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
      if (message->nlmsg_seq != sequence || message->nlmsg_pid != portId_) continue;
      if (message->nlmsg_flags & NLM_F_DUMP_INTR) consistent = false;
      if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) {
        finished = true;
        // An ack carries struct nlmsgerr, the end of a dump a bare int; both start with the error.
        if (mnl_nlmsg_get_payload_len(message) < sizeof(int)) {
          kernelError = EBADMSG;
        } else {
          const int error = *static_cast<const int*>(mnl_nlmsg_get_payload(message));
          kernelError = error < 0 ? -error : 0;
        }
        break;
      }
      if (message->nlmsg_type < NLMSG_MIN_TYPE || !onMessage || failure) continue;
      try {
        onMessage(*message);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  // Replies may hold key material (a device's private key).
  base::wipeBytes(buffer_.data(), used);
  if (failure) std::rethrow_exception(failure);
  if (kernelError != 0) throw base::systemError(kernelError);
  return consistent;
}

}  // namespace netlink
