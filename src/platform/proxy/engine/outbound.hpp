// Outbounds: how a routed connection leaves the engine. Each opens a TCP stream to a destination and
// relays UDP datagrams for one SOCKS5 association; failures say which SOCKS reply fits them.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.hpp"
#include "platform/proxy/protocol/destination.hpp"
#include "platform/proxy/protocol/socks_request.hpp"

namespace proxy {

struct EngineContext;
struct OutboundOptions;

// A destination that could not be reached, with the SOCKS5 reply that tells the client why.
class DialError : public base::Error {
 public:
  DialError(std::string text, Socks5Reply reply) : base::Error(std::move(text)), reply_(reply) {}
  Socks5Reply reply() const { return reply_; }
  bool timedOut() const { return reply_ == Socks5Reply::TtlExpired; }

 private:
  Socks5Reply reply_;
};

// How long reaching a destination may take, name resolution included.
inline constexpr std::chrono::seconds DialTimeout{10};

// One SOCKS5 UDP association's way out. Datagrams that come back are handed to the receiver with the
// address they came from.
class UdpPath {
 public:
  using Receiver = std::function<void(const Destination& from, std::span<const uint8_t> payload)>;
  virtual ~UdpPath() = default;
  // Sends one datagram; a failure drops it.
  virtual void send(const Destination& to, std::span<const uint8_t> payload) = 0;
  // Starts handing back datagrams; the path lives until destroyed.
  virtual void start(Receiver receiver) = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Throws DialError.
  virtual boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(const Destination& to) = 0;
  // Throws DialError when the way out cannot be opened.
  virtual boost::asio::awaitable<std::unique_ptr<UdpPath>> openUdp() = 0;
};

std::unique_ptr<Outbound> makeDirectOutbound(EngineContext& context);
// `mark`: SO_MARK on the sockets it opens (0: none).
std::unique_ptr<Outbound> makeSocksOutbound(const OutboundOptions& options, uint32_t mark);

// Connects to `to` directly: names through the resolver, both families raced as Happy Eyeballs does.
boost::asio::awaitable<boost::asio::ip::tcp::socket> dialDirect(EngineContext& context, const Destination& to);

}  // namespace proxy
