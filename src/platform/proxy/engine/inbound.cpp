// The pause an accept loop takes after a failed accept.
#include "platform/proxy/engine/inbound.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace proxy {

namespace asio = boost::asio;

boost::asio::awaitable<void> pauseAfterFailedAccept(boost::asio::ip::tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
  boost::system::error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace proxy
