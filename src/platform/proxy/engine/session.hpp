// One client connection of the mixed inbound while its request is read and served: the bytes read so
// far, the handshake deadline, and the steps every protocol shares (route, connect, relay).
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/document/router.hpp"
#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

struct EngineContext;
class Outbound;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(EngineContext& context, boost::asio::ip::tcp::socket client);
  boost::asio::awaitable<void> serve();

  EngineContext& context() { return context_; }
  boost::asio::ip::tcp::socket& client() { return client_; }
  // Bytes the client has sent and no step has consumed yet.
  std::vector<uint8_t>& buffer() { return buffer_; }
  void consume(std::size_t n) { buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n)); }
  // Reads what the client sends next onto the buffer; false at its end, on an error or past `limit` bytes.
  boost::asio::awaitable<bool> readMore(std::size_t limit);
  // Writes all of `bytes` to the client; false on an error.
  boost::asio::awaitable<bool> send(std::span<const uint8_t> bytes);
  boost::asio::awaitable<bool> send(std::string_view text);

  // The client has the handshake time from now to finish its request; past it the connection is closed.
  void armDeadline();
  // Past `limit` from now the connection is closed, and `companion` with it when it still exists.
  void armDeadline(std::chrono::milliseconds limit, std::weak_ptr<boost::asio::ip::tcp::socket> companion);
  void disarmDeadline();

  RouteDecision route(const Destination& to, Network network);
  // The tag of the outbound the decision names, or "reject", for the log.
  std::string decisionName(const RouteDecision& decision) const;
  // Copies bytes both ways, first sending `pending` (already read from the client) to `remote`.
  boost::asio::awaitable<void> relayTo(boost::asio::ip::tcp::socket& remote);
  std::string peer() const;

 private:
  static const std::string* lookupProcess(void* self);

  EngineContext& context_;
  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::endpoint peerEndpoint_;
  boost::asio::ip::tcp::endpoint localEndpoint_;
  std::vector<uint8_t> buffer_;
  boost::asio::steady_timer deadline_;
  std::optional<std::string> process_;
  bool processAsked_ = false;
};

boost::asio::awaitable<void> serveSocks5(std::shared_ptr<Session> session);
boost::asio::awaitable<void> serveSocks4(std::shared_ptr<Session> session);
boost::asio::awaitable<void> serveHttp(std::shared_ptr<Session> session);

}  // namespace proxy
