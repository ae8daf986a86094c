// SocketBind: what both UDP binds share, the socket in use and its lifetime. Opening makes a new
// socket current, closing takes it away; the transports differ only in how they receive and send.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wireguard/bind.hpp"

namespace wireguard {

class SocketBind : public Bind {
 public:
  ~SocketBind() override;

  void close() override;
  // Marks the transport's packets (SO_MARK), for policy routing that must let them pass, on the socket
  // in use and on every one opened later. Throws std::system_error when the kernel refuses (EPERM
  // without CAP_NET_ADMIN).
  void setMark(uint32_t mark) override;
  std::optional<plainEndpoint> parseEndpoint(std::string_view text) const override { return wireguard::parseEndpoint(text); }

 protected:
  struct Current {
    PollableFd* socket = nullptr;
    uint16_t port = 0;  // the port actually bound
  };
  // Opens the UDP socket on `port` (0: the system chooses), lets `configure` set options on it, and
  // makes it current. Throws std::system_error EBUSY while a socket is open, or what opening throws.
  Current openSocket(uint16_t port, const std::function<void(int fd)>& configure = {});

  struct SendTarget {
    PollableFd* socket = nullptr;
    sockaddr_storage address{};
    socklen_t length = 0;
    int error = 0;  // ErrClosed after close, EDESTADDRREQ for an endpoint without an address
  };
  // The current socket and the endpoint's address, or the error a send reports instead.
  SendTarget sendTarget(const plainEndpoint& endpoint) const;

 private:
  std::mutex mutex_;  // open, close and marking
  std::atomic<PollableFd*> conn_{nullptr};
  uint32_t mark_ = 0;
  // Every socket ever opened stays allocated until the bind goes away: a sender may still hold the
  // pointer it loaded just before a close (PollableFd makes the use itself safe).
  std::vector<std::unique_ptr<PollableFd>> sockets_;
};

}  // namespace wireguard
