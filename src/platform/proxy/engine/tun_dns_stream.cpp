#include "platform/proxy/engine/tun_dns_stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/big_endian.hpp"
#include "platform/proxy/dns/dns_service.hpp"
#include "platform/proxy/engine/engine_context.hpp"

namespace proxy {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> serveDnsStream(EngineContext& context, asio::ip::tcp::socket& client) {
  // The timer's handler may already be queued when the connection ends: the flag keeps it off the socket.
  auto open = std::make_shared<bool>(true);
  asio::steady_timer silence(client.get_executor());
  const auto watch = [&] {
    silence.expires_after(context.settings.handshakeTimeout);
    silence.async_wait([&client, open](const error_code& ec) {
      if (!ec && *open) {
        error_code ignored;
        client.cancel(ignored);
      }
    });
  };
  for (;;) {
    watch();
    error_code ec;
    std::array<uint8_t, 2> length{};
    co_await asio::async_read(client, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::vector<uint8_t> query(base::loadBe16(length.data()));
    co_await asio::async_read(client, asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::vector<uint8_t> response = co_await context.dns->answer(std::move(query), DnsTransport::Stream);
    if (response.empty() || response.size() > 0xffff) break;
    std::vector<uint8_t> framed(2 + response.size());
    base::storeBe16(framed.data(), static_cast<uint16_t>(response.size()));
    std::copy(response.begin(), response.end(), framed.begin() + 2);
    co_await asio::async_write(client, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  *open = false;
  silence.cancel();
}

}  // namespace proxy
