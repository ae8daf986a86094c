// Accepting for the mixed inbound, under the engine's connection limit.
#include "platform/proxy/engine/inbound_mixed.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/error.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/session.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Both pointers are taken by value, so the coroutine frame owns the session and the slot while the
// connection is served. acceptLoop spawns this detached, where an escaping exception would vanish
// silently; the catch is what gets it into the log.
asio::awaitable<void> serveCounted(std::shared_ptr<Session> session, std::shared_ptr<ConnectionSlot> slot) {
  // The slot is held until the connection ends.
  const auto held = std::move(slot);
  try {
    co_await session->serve();
  } catch (const std::exception& e) {
    session->context().log.warn("mixed: " + session->peer() + ": " + e.what());
  }
}

asio::awaitable<void> acceptLoop(EngineContext& context, tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept can succeed just before stop() closes the acceptor, so is_open() is checked as
    // well as the error.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      co_await pauseAfterFailedAccept(acceptor);
      continue;
    }
    // Over the limit a connection is accepted and closed at once, so it does not sit in the listen
    // queue. The slot below is made only after tryAcquire() has succeeded.
    if (!context.connections.tryAcquire()) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto slot = std::make_shared<ConnectionSlot>(context.connections);
    auto session = std::make_shared<Session>(context, std::move(socket));
    asio::co_spawn(acceptor.get_executor(), serveCounted(std::move(session), std::move(slot)), asio::detached);
  }
}

}  // namespace

MixedInbound::MixedInbound(EngineContext& context, const InboundOptions& options)
    : context_(context), acceptor_(*context.io) {
  const tcp::endpoint at = tcpEndpoint(options.listen, options.listenPort);
  const std::string where = Destination{"", options.listen, options.listenPort}.toString();
  try {
    acceptor_.open(at.protocol());
    // This has to precede bind(): it lets the port be bound again while old connections on it
    // linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    const auto& code = e.code();
    const std::string why = code.category() == boost::system::system_category() ? base::errnoCategory().message(code.value()) : code.message();
    throw base::Error("listen on " + where + ": " + why);
  }
}

// The constructor already listens, so clients that connect before this call wait in the queue.
void MixedInbound::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(context_, acceptor_), asio::detached); }

void MixedInbound::stop() {
  error_code ignored;
  // Closing aborts the pending accept, and acceptLoop returns on that error.
  acceptor_.close(ignored);
}

}  // namespace proxy
