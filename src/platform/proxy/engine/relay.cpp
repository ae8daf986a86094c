// The relay: one coroutine per direction, and the caller's coroutine watching for idleness. Bytes pass
// through a buffer of ours; moving them with splice(2) through a pipe measured no faster between
// loopback sockets and costs two more descriptors per direction.
#include "platform/proxy/engine/relay.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct RelayState {
  explicit RelayState(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  int running = 2;
  Clock::time_point lastActivity = Clock::now();
};

void closeBoth(tcp::socket& a, tcp::socket& b) {
  error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// The buffer exists only while bytes flow: a quiet direction waits for the socket to become readable
// without one, so a thousand idle connections do not hold a quarter of a gigabyte.
asio::awaitable<void> copy(std::shared_ptr<RelayState> state, tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    error_code ec;
    if (!buffer) {
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) buffer.reset(new char[RelayBuffer]);
    }
    const size_t n = ec ? 0 : co_await from.async_read_some(asio::buffer(buffer.get(), RelayBuffer),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The sender is done: tell the receiver, and keep the other direction going.
      error_code ignored;
      if (ec == asio::error::eof) to.shutdown(tcp::socket::shutdown_send, ignored);
      else closeBoth(from, to);
      break;
    }
    state->lastActivity = Clock::now();
    co_await asio::async_write(to, asio::buffer(buffer.get(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      closeBoth(from, to);
      break;
    }
    state->lastActivity = Clock::now();
    if (n < RelayBuffer && from.available(ec) == 0) buffer.reset();
  }
  --state->running;
  state->wake.cancel();
}

}  // namespace

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& remote, std::chrono::milliseconds idle) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(executor);
  asio::co_spawn(executor, copy(state, client, remote), asio::detached);
  asio::co_spawn(executor, copy(state, remote, client), asio::detached);
  while (state->running > 0) {
    const auto quietUntil = state->lastActivity + idle;
    if (Clock::now() >= quietUntil) closeBoth(client, remote);
    state->wake.expires_at(Clock::now() >= quietUntil ? Clock::now() + idle : quietUntil);
    error_code ignored;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace proxy
