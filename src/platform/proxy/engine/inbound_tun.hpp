// The "tun" inbound: traffic capture through a TUN interface. TCP is served by the kernel's own TCP: a
// captured flow's packets are rewritten on the interface so that they reach a local listener as coming
// from the interface's pseudo client at a port of the flow's own, and the listener's answers are
// rewritten back; each accepted connection is then routed by its original destination as a proxy
// request would be. UDP flows are routed and relayed by TunUdp. With auto_route the capture's policy
// routing steers every unmarked packet into the interface; the engine's own sockets carry CaptureMark.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "platform/proxy/engine/inbound.hpp"
#include "platform/proxy/engine/tun_udp.hpp"
#include "platform/proxy/tun/flow_table.hpp"

namespace netlink {
class RtNetlink;
}

namespace proxy {

struct CapturedDestination;
struct EngineContext;
struct InboundOptions;
class CaptureRoutes;

// The interface's IPv6 address when the document gives none: a private (ULA) range of its own.
inline constexpr const char* CaptureIpv6Address = "fdfe:dcba:9876::1/126";

class TunInbound : public Inbound {
 public:
  // Opens the interface, gives it its addresses, brings it up, opens a listener per family and, with
  // auto_route, sets up the capture's routing; IPv4 only where the kernel has IPv6 disabled or none.
  // Throws base::Error; what was set up is undone.
  TunInbound(EngineContext& context, const InboundOptions& options);
  // Removes the routing; the interface goes with its descriptor.
  ~TunInbound() override;

  void start() override;
  void stop() override;

 private:
  // One family's ends of the rewriting: the interface's own address, where the listener is, and the
  // pseudo client that captured flows come from.
  struct Side {
    base::IpAddress inside;
    base::IpAddress pseudo;
    boost::asio::ip::tcp::acceptor acceptor;
    uint16_t port = 0;
  };

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> acceptLoop(Side& side);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client, uint16_t flowPort, TcpFlow flow);
  // Routes the connection and relays it, or resets it when it is refused or cannot be dialled.
  boost::asio::awaitable<void> forward(boost::asio::ip::tcp::socket& client, const CapturedDestination& to,
                                       const std::string& line);
  void handle(std::span<uint8_t> packet);
  void write(std::span<const uint8_t> packet);

  EngineContext& context_;
  std::string name_;
  boost::asio::posix::stream_descriptor tun_;
  std::unique_ptr<netlink::RtNetlink> rt_;
  std::unique_ptr<CaptureRoutes> routes_;
  std::vector<std::unique_ptr<Side>> sides_;  // IPv4 first
  FlowTable flows_;
  bool sniff_;      // the document sniffs host names from first bytes
  bool hijackDns_;  // the engine answers DNS to port 53 of any address itself
  TunUdp udp_;
};

}  // namespace proxy
