// The "mixed" inbound: HTTP proxy requests and SOCKS4, 4a and 5 on one local port, told apart by the
// client's first byte. Every accepted connection is served by a coroutine on the engine's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/proxy/engine/inbound.hpp"

namespace proxy {

struct EngineContext;
struct InboundOptions;

class MixedInbound : public Inbound {
 public:
  // Binds and listens. Throws base::Error naming the address when it cannot (a port in use).
  MixedInbound(EngineContext& context, const InboundOptions& options);
  // Starts accepting on the engine's loop.
  void start() override;
  // Stops accepting; connections being served are not touched.
  void stop() override;

 private:
  EngineContext& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace proxy
