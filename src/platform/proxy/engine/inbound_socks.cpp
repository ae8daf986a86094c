// SOCKS5 and SOCKS4/4a on the mixed inbound: CONNECT to a routed outbound, and SOCKS5 UDP ASSOCIATE
// with a relay socket on the listener's address whose datagrams are routed one by one, as many
// associations at once as the engine allows.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "platform/proxy/engine/datagram_reader.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"
#include "platform/proxy/engine/session.hpp"
#include "platform/proxy/protocol/socks_request.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// A SOCKS request is small; anything longer than this before it is complete is not one.
constexpr std::size_t MaxSocksRequest = 1024;

// Parses the whole buffer again after each read until the parser stops asking for more, so a
// message may arrive in any number of pieces. Nothing is consumed here: the caller must consume()
// a finished message before reading the next, or the next parser would start on the old bytes. A
// failed read becomes an Invalid result, so callers handle it like a malformed message.
template <class Parse>
asio::awaitable<decltype(std::declval<Parse>()(std::span<const uint8_t>()))> readMessage(Session& s, Parse parse) {
  for (;;) {
    auto result = parse(std::span<const uint8_t>(s.buffer()));
    if (!result.needMore()) co_return result;
    if (!co_await s.readMore(MaxSocksRequest)) {
      result.status = ParseStatus::Invalid;
      result.reason = "closed or too long";
      co_return result;
    }
  }
}

// The replies. Each is built into a local before it is sent: GCC 12 may destroy a temporary twice when it
// has a destructor and sits in the expression a coroutine suspends in.
asio::awaitable<bool> socks5Reply(Session& s, Socks5Reply reply, const Destination& bound) {
  const std::vector<uint8_t> bytes = encodeSocks5Reply(reply, bound);
  co_return co_await s.send(bytes);
}

asio::awaitable<bool> socks5Refuse(Session& s, Socks5Reply reply) {
  const Destination none;
  co_return co_await socks5Reply(s, reply, none);
}

asio::awaitable<bool> socks4Reply(Session& s, bool granted, const Destination& bound) {
  const std::array<uint8_t, 8> bytes = encodeSocks4Reply(granted, bound);
  co_return co_await s.send(bytes);
}

asio::awaitable<bool> socks4Refuse(Session& s) {
  const Destination none;
  co_return co_await socks4Reply(s, false, none);
}

// Connects through the decided outbound; the reply codes on failure are the caller's to send.
asio::awaitable<std::optional<tcp::socket>> connectRouted(Session& s, const RouteDecision& d, const Destination& to,
                                                          Socks5Reply& failure) {
  // Only DialError becomes an empty result; other exceptions pass through to the caller. `failure`
  // is written only in that case, so the caller must give it a starting value.
  try {
    co_return co_await s.context().outbounds[d.outbound]->connect(to);
  } catch (const DialError& e) {
    s.context().log.info("mixed: " + s.peer() + " -> " + to.toString() + ": " + e.what());
    failure = e.reply();
  }
  co_return std::nullopt;
}

// One UDP association: datagrams from the client (its TCP address, any port) are routed each on its
// own and sent through the outbound's path; answers come back with the header of where they came from.
// When no datagram has passed either way for the idle time, the association and its connection close.
class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  // idle_ takes its executor from socket_, not from the moved-from parameter, which relies on
  // socket_ being declared before idle_.
  UdpAssociation(std::shared_ptr<Session> session, udp::socket socket)
      : session_(std::move(session)), socket_(std::move(socket)), idle_(socket_.get_executor()) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), watchIdle(self), asio::detached);
    DatagramReader reader;
    error_code ignored;
    const auto clientAddress = session_->client().remote_endpoint(ignored).address();
    for (;;) {
      udp::endpoint from;
      error_code ec;
      const auto datagram = co_await reader.receive(socket_, from, ec);
      // The second test catches a close() that came while a receive was already completing.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
      // Other receive errors do not end the association. Datagrams from another host are dropped
      // before client_ and lastActivity_ are touched, so they neither redirect the answers nor
      // keep the association open.
      if (ec || from.address() != clientAddress) continue;
      // Answers go to the port the client used last: after datagrams from ports 5000 and then
      // 5001, even a late answer to the first goes to 5001.
      client_ = from;
      lastActivity_ = Clock::now();
      const auto header = parseSocks5UdpHeader(datagram);
      if (!header.done()) continue;
      const Destination& to = header.value.destination;
      const RouteDecision d = session_->route(to, Network::Udp);
      if (d.reject) continue;
      // This loop is the only caller and waits for each result, so the same outbound is never
      // being opened twice at once.
      UdpPath* path = co_await pathFor(d.outbound);
      if (path != nullptr) path->send(to, datagram.subspan(header.consumed));
    }
    // Other coroutines may still hold this object, so the paths are released here rather than in
    // the destructor.
    paths_.clear();
    idle_.cancel();
  }

  // Closing the socket ends the receive loop in run(), and cancelling the timer wakes watchIdle so
  // that it need not sleep out its time. Both watchers may call this; a second call does no harm.
  void close() {
    error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Datagrams only update lastActivity_; the timer is not reset for each one. With a 60 s limit
  // and the last datagram at 10 s, it sleeps until 70 s; if another passed at 50 s, it finds the
  // new limit of 110 s on waking and sleeps again.
  static asio::awaitable<void> watchIdle(std::shared_ptr<UdpAssociation> self) {
    const auto idle = self->session_->context().settings.udpIdleTimeout;
    while (self->socket_.is_open()) {
      const auto quietUntil = self->lastActivity_ + idle;
      if (Clock::now() >= quietUntil) {
        self->session_->context().log.debug("mixed: " + self->session_->peer() + ": UDP association idle; closed");
        self->close();
        error_code ignored;
        // This also fails the pending read in watchControl, which lets that coroutine finish.
        self->session_->client().close(ignored);
        break;
      }
      self->idle_.expires_at(quietUntil);
      error_code ignored;
      co_await self->idle_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Returns a pointer owned by paths_, valid until run() clears the map. A failed open is stored
  // as a null entry, so later datagrams find it and are dropped without another attempt or another
  // warning.
  asio::awaitable<UdpPath*> pathFor(std::size_t outbound) {
    if (auto it = paths_.find(outbound); it != paths_.end()) co_return it->second.get();
    std::unique_ptr<UdpPath> path;
    try {
      path = co_await session_->context().outbounds[outbound]->openUdp();
    } catch (const DialError& e) {
      // Datagrams for this outbound are dropped for the rest of the association.
      session_->context().log.warn("mixed: " + session_->peer() + ": UDP through " +
                                   session_->context().options->outbounds[outbound].tag + " refused, datagrams dropped: " + e.what());
    }
    if (path) {
      // The association owns the path and the path's callback refers back to it; a shared pointer
      // here could form a cycle that keeps both alive.
      std::weak_ptr<UdpAssociation> weak = weak_from_this();
      path->start([weak](const Destination& from, std::span<const uint8_t> payload) {
        if (auto self = weak.lock()) self->answer(from, payload);
      });
    }
    co_return (paths_[outbound] = std::move(path)).get();
  }

  void answer(const Destination& from, std::span<const uint8_t> payload) {
    // The port is 0 until run() has accepted a first datagram, and until then there is nowhere to
    // send an answer.
    if (client_.port() == 0) return;
    lastActivity_ = Clock::now();
    std::vector<uint8_t> datagram = encodeSocks5UdpHeader(from);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    error_code ignored;
    socket_.send_to(asio::buffer(datagram), client_, 0, ignored);
  }

  std::shared_ptr<Session> session_;
  udp::socket socket_;
  udp::endpoint client_;
  std::map<std::size_t, std::unique_ptr<UdpPath>> paths_;
  asio::steady_timer idle_;
  // Starting from construction means an association that never carries a datagram also times out.
  Clock::time_point lastActivity_ = Clock::now();
};

// The association lives while its control connection is open: anything read on it is ignored.
asio::awaitable<void> watchControl(std::shared_ptr<Session> s, std::shared_ptr<UdpAssociation> association) {
  std::array<uint8_t, 512> scratch;
  for (;;) {
    error_code ec;
    co_await s->client().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  association->close();
}

asio::awaitable<void> associate(std::shared_ptr<Session> s) {
  if (!s->context().udpAssociations.tryAcquire()) {
    co_await socks5Refuse(*s, Socks5Reply::GeneralFailure);
    co_return;
  }
  // This coroutine stays suspended in run() below, so the slot is held for the association's whole
  // life.
  const ConnectionSlot slot(s->context().udpAssociations);
  error_code ec;
  const tcp::endpoint local = s->client().local_endpoint(ec);
  udp::socket socket(s->client().get_executor());
  if (!ec) socket.open(local.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
  // Port 0 lets the kernel choose a free port; the reply below tells the client which one it got.
  if (!ec) socket.bind(udp::endpoint(local.address(), 0), ec);
  if (ec) {
    co_await socks5Refuse(*s, Socks5Reply::GeneralFailure);
    co_return;
  }
  const Destination bound = destinationOf(socket.local_endpoint(ec));
  if (!co_await socks5Reply(*s, Socks5Reply::Succeeded, bound)) co_return;
  // The handshake is over once the reply is out; from here watchIdle limits how long a quiet
  // association lasts.
  s->disarmDeadline();
  auto association = std::make_shared<UdpAssociation>(s, std::move(socket));
  asio::co_spawn(s->client().get_executor(), watchControl(s, association), asio::detached);
  co_await association->run();
}

}  // namespace

// Runs the greeting, the method choice and the request in that order, then hands over to
// associate() or connects and relays.
asio::awaitable<void> serveSocks5(std::shared_ptr<Session> s) {
  const auto greeting = co_await readMessage(*s, [](std::span<const uint8_t> b) { return parseSocks5Greeting(b); });
  if (!greeting.done()) co_return;
  s->consume(greeting.consumed);
  const std::array<uint8_t, 2> choice = encodeSocks5MethodChoice(greeting.value.noAuthOffered);
  // The choice is sent even when the client did not offer "no authentication", so that it learns
  // of the refusal before the connection ends.
  if (!co_await s->send(choice) || !greeting.value.noAuthOffered) co_return;

  const auto request = co_await readMessage(*s, [](std::span<const uint8_t> b) { return parseSocks5Request(b); });
  if (request.invalid()) {
    s->context().log.debug("mixed: " + s->peer() + ": SOCKS5 request refused: " + request.reason);
    co_await socks5Refuse(*s, request.reply);
    co_return;
  }
  if (!request.done()) co_return;
  s->consume(request.consumed);
  const SocksRequest& r = request.value;
  // This comes before routing because an association has no single route: run() decides for each
  // datagram.
  if (r.command == SocksCommand::UdpAssociate) {
    co_await associate(s);
    co_return;
  }
  if (r.command != SocksCommand::Connect) {
    co_await socks5Refuse(*s, Socks5Reply::CommandNotSupported);
    co_return;
  }
  const RouteDecision d = s->route(r.destination, Network::Tcp);
  if (d.reject) {
    co_await socks5Refuse(*s, Socks5Reply::NotAllowed);
    co_return;
  }
  Socks5Reply failure = Socks5Reply::GeneralFailure;
  auto remote = co_await connectRouted(*s, d, r.destination, failure);
  if (!remote) {
    co_await socks5Refuse(*s, failure);
    co_return;
  }
  error_code ec;
  const Destination bound = destinationOf(remote->local_endpoint(ec));
  // Success is reported only once the outbound has connected, so a failed connect can still be
  // answered with its own code, and the reply goes out ahead of any relayed data.
  if (!co_await socks5Reply(*s, Socks5Reply::Succeeded, bound)) co_return;
  co_await s->relayTo(*remote);
}

// SOCKS4 has no greeting: the request is the first message, and CONNECT is the only command
// accepted here.
asio::awaitable<void> serveSocks4(std::shared_ptr<Session> s) {
  const auto request = co_await readMessage(*s, [](std::span<const uint8_t> b) { return parseSocks4Request(b); });
  if (request.invalid()) {
    s->context().log.debug("mixed: " + s->peer() + ": SOCKS4 request refused: " + request.reason);
    co_await socks4Refuse(*s);
    co_return;
  }
  if (!request.done()) co_return;
  s->consume(request.consumed);
  const SocksRequest& r = request.value;
  if (r.command != SocksCommand::Connect) {
    co_await socks4Refuse(*s);
    co_return;
  }
  const RouteDecision d = s->route(r.destination, Network::Tcp);
  if (d.reject) {
    co_await socks4Refuse(*s);
    co_return;
  }
  // connectRouted needs somewhere to put the code, but a SOCKS4 reply only says granted or not, so
  // the value is not used.
  Socks5Reply failure = Socks5Reply::GeneralFailure;
  auto remote = co_await connectRouted(*s, d, r.destination, failure);
  if (!remote) {
    co_await socks4Refuse(*s);
    co_return;
  }
  error_code ec;
  const Destination bound = destinationOf(remote->local_endpoint(ec));
  if (!co_await socks4Reply(*s, true, bound)) co_return;
  co_await s->relayTo(*remote);
}

}  // namespace proxy
