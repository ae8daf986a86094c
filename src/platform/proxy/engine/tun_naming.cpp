// Sniffing waits for the client's first bytes only briefly: a protocol where the server speaks first
// sends nothing, and is then routed by its address after the wait.
#include "platform/proxy/engine/tun_naming.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/proxy/dns/dns_service.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/tun/sniff.hpp"

namespace proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto SniffWait = std::chrono::milliseconds(300);

// The name in the client's first bytes, read until they tell or the wait is over; what was read is kept.
asio::awaitable<std::optional<std::string>> sniffName(asio::ip::tcp::socket& client, std::vector<uint8_t>& bytes) {
  // The timer's handler may already be queued when the read finishes: the flag keeps it off the socket.
  auto waiting = std::make_shared<bool>(true);
  asio::steady_timer timer(client.get_executor(), SniffWait);
  timer.async_wait([&client, waiting](const error_code& ec) {
    if (!ec && *waiting) {
      error_code ignored;
      client.cancel(ignored);
    }
  });
  std::optional<std::string> found;
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    error_code ec;
    const std::size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    const SniffResult result = sniffHost(bytes);
    if (result.status == SniffStatus::NeedMore) continue;
    if (result.status == SniffStatus::Found) found = result.host;
    break;
  }
  *waiting = false;
  timer.cancel();
  co_return found;
}

}  // namespace

asio::awaitable<std::optional<CapturedDestination>> nameCaptured(EngineContext& context, asio::ip::tcp::socket& client,
                                                                 const Destination& sent, bool sniff) {
  CapturedDestination to{sent, sent, {}};
  if (context.dns && context.dns->isFake(sent.ip)) {
    std::optional<std::string> name = context.dns->nameOf(sent.ip);
    if (!name) co_return std::nullopt;
    to.route = to.dial = Destination{*name, {}, sent.port};
    co_return to;
  }
  if (sniff) {
    if (std::optional<std::string> name = co_await sniffName(client, to.firstBytes)) to.route.host = *name;
  }
  co_return to;
}

}  // namespace proxy
