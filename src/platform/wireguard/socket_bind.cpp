// The current socket is published with release order and loaded with acquire order, so a sender sees
// a socket only once it is fully set up.
#include "platform/wireguard/socket_bind.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/base/error.hpp"
#include "platform/wireguard/udp_socket.hpp"

namespace wireguard {

namespace {

// Opens, marks and closes the UDP socket behind a bind. Changes run under mutex_, while
// sendTarget() reads only the atomic conn_. close() clears conn_ before shutting the socket, after
// which openSocket() can run again.
void applyMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) throw base::systemError(errno, "set mark");
}

}  // namespace

SocketBind::~SocketBind() { close(); }

SocketBind::Current SocketBind::openSocket(uint16_t port, const std::function<void(int fd)>& configure) {
  std::lock_guard lock(mutex_);
  if (conn_.load(std::memory_order_relaxed)) throw base::systemError(EBUSY, "listen udp4");
  const UdpSocket udp = openUdpSocket(port);
  // Ownership is taken before the steps that may throw, so a failure there leaves the descriptor
  // owned and conn_ still null.
  sockets_.push_back(std::make_unique<PollableFd>(udp.fd));
  if (mark_ != 0) applyMark(udp.fd, mark_);
  if (configure) configure(udp.fd);
  PollableFd* socket = sockets_.back().get();
  conn_.store(socket, std::memory_order_release);
  return {socket, udp.port};
}

void SocketBind::setMark(uint32_t mark) {
  std::lock_guard lock(mutex_);
  if (PollableFd* socket = conn_.load(std::memory_order_relaxed)) applyMark(socket->fd(), mark);
  // Reached only if applyMark did not throw; without an open socket the mark is kept for the next
  // openSocket().
  mark_ = mark;
}

void SocketBind::close() {
  std::lock_guard lock(mutex_);
  // The closed object stays in sockets_, so a sender that already loaded the pointer gets
  // ErrClosed from run().
  if (PollableFd* socket = conn_.exchange(nullptr)) socket->close();
}

SocketBind::SendTarget SocketBind::sendTarget(const plainEndpoint& endpoint) const {
  SendTarget target;
  target.socket = conn_.load(std::memory_order_acquire);
  if (!target.socket) {
    target.error = ErrClosed;
    return target;
  }
  target.length = endpointAddress(endpoint, target.address);
  if (target.length == 0) target.error = EDESTADDRREQ;
  return target;
}

}  // namespace wireguard
