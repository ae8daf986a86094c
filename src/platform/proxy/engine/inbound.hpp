// What the engine asks of every inbound: start serving on the loop, and stop; and what their accept
// loops share.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace proxy {

class Inbound {
 public:
  virtual ~Inbound() = default;
  // Starts serving on the engine's loop.
  virtual void start() = 0;
  // Stops taking new connections; called on the loop's thread.
  virtual void stop() = 0;
};

// After a failed accept (out of descriptors, or a connection aborted before it was taken): waits a
// little, so that the accept loop does not spin.
boost::asio::awaitable<void> pauseAfterFailedAccept(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace proxy
