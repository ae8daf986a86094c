// UDP through the tun inbound. Each flow (a program's socket and one destination) is routed once, by its
// first datagram, and relayed through the decided outbound's UDP path; what comes back from the
// destination is written to the interface as a datagram from the destination to the program; a rejected
// flow is answered "port unreachable", as a host without the port would. Every flow
// holds one of the engine's UDP associations, so flows and SOCKS associations share one limit; the
// flows live in a UdpFlowTable of that capacity, ended by one periodic sweep when idle.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/proxy/tun/ip_packet.hpp"
#include "platform/proxy/tun/udp_flows.hpp"

namespace proxy {

struct EngineContext;

class TunUdp {
 public:
  // `write` puts one IP packet on the interface. With `hijackDns`, datagrams to port 53 of any address are
  // answered by the engine's DNS service instead of being relayed.
  TunUdp(EngineContext& context, std::function<void(std::span<const uint8_t>)> write, bool hijackDns);
  ~TunUdp();
  TunUdp(const TunUdp&) = delete;
  TunUdp& operator=(const TunUdp&) = delete;

  // Starts the sweep that ends idle flows.
  void start();
  // Ends every flow and the sweep.
  void stop();

  // A UDP packet a program sent through the interface, `parsed` its headers; its flow opens with the
  // first one. A rejected flow's packets are answered "port unreachable".
  void fromClient(std::span<const uint8_t> packet, const IpPacket& parsed);
  // Writes `payload` to the interface as a datagram from the flow's destination to its client, which
  // counts as the flow's answer; nothing for a flow that has ended. The answers of a flow's path come
  // this way, and so can answers the engine gives itself (a datagram to port 53, say).
  void replyTo(const UdpFlowKey& flow, std::span<const uint8_t> payload);

 private:
  struct Flow;

  boost::asio::awaitable<void> open(std::shared_ptr<Flow> flow, std::size_t outbound);
  boost::asio::awaitable<void> answerDns(UdpFlowKey key, std::vector<uint8_t> query);
  boost::asio::awaitable<void> sweep();
  void send(Flow& flow, std::span<const uint8_t> payload);
  void unreachable(std::span<const uint8_t> packet, const IpPacket& parsed);
  // The flow drops its datagrams from now on; end() also marks it gone from the table.
  static void drop(Flow& flow);
  static void end(Flow& flow);

  EngineContext& context_;
  std::function<void(std::span<const uint8_t>)> write_;
  UdpFlowTable<std::shared_ptr<Flow>> flows_;
  boost::asio::steady_timer sweeper_;
  bool stopped_ = false;
  bool hijackDns_;
  std::size_t dnsInFlight_ = 0;  // queries being answered; past a bound, further ones are dropped
  std::vector<uint8_t> packet_;  // where answers are built
};

}  // namespace proxy
