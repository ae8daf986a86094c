// One netlink socket and the request/reply exchange every netlink user here shares: sequence numbers,
// acknowledgements, multi-part dumps and the kernel's errno, with a bounded receive buffer.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct mnl_socket;

namespace netlink {

// Each data message of a reply, in order. Anything it throws ends the exchange with that exception,
// once the rest of the reply has been read.
using MessageHandler = std::function<void(const nlmsghdr& message)>;

class Socket {
 public:
  // Opens and binds a socket of `bus` (NETLINK_ROUTE, NETLINK_GENERIC) in the calling thread's network
  // namespace. Throws std::system_error "open netlink socket: ...".
  explicit Socket(int bus);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends `request` (its sequence number is set here; NLM_F_ACK should be among its flags) and passes
  // the data messages of the reply to `onMessage` until the acknowledgement. A negative errno from the
  // kernel throws std::system_error with that errno and the system's text for it alone.
  void request(nlmsghdr& request, const MessageHandler& onMessage = {});

  // Sends the dump request `request` (NLM_F_DUMP) and passes every data message to `onMessage` until
  // NLMSG_DONE. A dump the kernel marks as interrupted by a concurrent change is asked for again, up to
  // a few times, with `restart` called first so that the caller drops what it collected; after that
  // it throws EINTR. Errors as for request().
  void dump(nlmsghdr& request, const std::function<void()>& restart, const MessageHandler& onMessage);

 private:
  // One exchange; false when the kernel flagged the reply as interrupted (NLM_F_DUMP_INTR).
  bool exchange(nlmsghdr& request, const MessageHandler& onMessage);

  mnl_socket* socket_ = nullptr;
  uint32_t portId_ = 0;
  uint32_t sequence_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace netlink
