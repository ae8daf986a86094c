// Direct connections. A name is resolved for both families at once; once the IPv4 answer is in, the
// IPv6 one gets a short grace before attempts start without it. Attempts alternate families, IPv6
// first, and a new attempt starts whenever the previous one has neither connected nor failed within the
// attempt delay; the first to connect wins and the others are closed (RFC 8305).
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "platform/proxy/engine/dns_resolver.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto ResolutionDelay = std::chrono::milliseconds(50);
constexpr auto AttemptDelay = std::chrono::milliseconds(250);

Socks5Reply replyFor(const error_code& ec) {
  if (ec == asio::error::connection_refused) return Socks5Reply::ConnectionRefused;
  if (ec == asio::error::network_unreachable) return Socks5Reply::NetworkUnreachable;
  if (ec == asio::error::host_unreachable) return Socks5Reply::HostUnreachable;
  if (ec == asio::error::timed_out) return Socks5Reply::TtlExpired;
  return Socks5Reply::GeneralFailure;
}

// The race's shared state; attempts and answers report into it and wake the coroutine that runs it.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::deque<base::IpAddress> v6, v4;
  bool v6Done = false, v4Done = false;
  std::optional<Clock::time_point> v4DoneAt;
  std::string resolveError;
  bool preferV6 = true;  // the family of the next attempt when both have addresses left
  int running = 0;
  std::optional<tcp::socket> winner;
  std::vector<std::shared_ptr<tcp::socket>> attempts;
  error_code lastError;
  bool finished = false;

  void notify() { wake.cancel(); }
  bool resolved() const { return v6Done && v4Done; }
  bool haveNext() const { return !v6.empty() || !v4.empty(); }
  base::IpAddress next() {
    std::deque<base::IpAddress>* from = (preferV6 && !v6.empty()) || v4.empty() ? &v6 : &v4;
    preferV6 = from != &v6;
    base::IpAddress a = from->front();
    from->pop_front();
    return a;
  }
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::shared_ptr<tcp::socket> socket, tcp::endpoint at,
                              uint32_t mark) {
  error_code ec = openMarked(*socket, at.protocol(), mark);
  if (!ec) co_await socket->async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
  --race->running;
  if (race->finished) co_return;
  if (!ec && !race->winner) {
    race->winner.emplace(std::move(*socket));
  } else if (ec) {
    race->lastError = ec;
  }
  race->notify();
}

}  // namespace

asio::awaitable<tcp::socket> dialDirect(EngineContext& context, const Destination& to) {
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  const auto deadline = Clock::now() + DialTimeout;
  if (to.isName()) {
    for (const int family : {AF_INET6, AF_INET}) {
      context.resolver->lookup(to.host, family, [race, family](std::vector<base::IpAddress> found, std::string error) {
        auto& list = family == AF_INET6 ? race->v6 : race->v4;
        list.insert(list.end(), found.begin(), found.end());
        (family == AF_INET6 ? race->v6Done : race->v4Done) = true;
        if (family == AF_INET) race->v4DoneAt = Clock::now();
        if (!error.empty()) race->resolveError = error;
        race->notify();
      });
    }
  } else {
    (to.ip.is6() ? race->v6 : race->v4).push_back(to.ip);
    race->v6Done = race->v4Done = true;
  }

  std::optional<Clock::time_point> lastStart;
  for (;;) {
    if (race->winner) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Attempts wait for the IPv6 answer, or for the grace after the IPv4 one.
    const bool mayStart = race->v6Done || (race->v4DoneAt && now >= *race->v4DoneAt + ResolutionDelay);
    if (mayStart && race->haveNext() && (race->running == 0 || now >= *lastStart + AttemptDelay)) {
      auto socket = std::make_shared<tcp::socket>(executor);
      race->attempts.push_back(socket);
      ++race->running;
      lastStart = now;
      asio::co_spawn(executor, attempt(race, socket, tcpEndpoint(race->next(), to.port), context.socketMark),
                     asio::detached);
      continue;
    }
    if (race->resolved() && !race->haveNext() && race->running == 0) break;
    auto wakeAt = deadline;
    if (!race->v6Done && race->v4DoneAt) wakeAt = std::min(wakeAt, *race->v4DoneAt + ResolutionDelay);
    if (race->haveNext() && lastStart) wakeAt = std::min(wakeAt, *lastStart + AttemptDelay);
    race->wake.expires_at(wakeAt);
    error_code ignored;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  race->finished = true;
  for (auto& s : race->attempts) {
    error_code ignored;
    s->close(ignored);
  }
  if (race->winner) co_return std::move(*race->winner);
  if (Clock::now() >= deadline) throw DialError("connect " + to.toString() + ": timed out", Socks5Reply::TtlExpired);
  if (race->attempts.empty()) {
    const std::string why = race->resolveError.empty() ? "no address" : race->resolveError;
    throw DialError("resolve " + to.host + ": " + why, Socks5Reply::HostUnreachable);
  }
  throw DialError("connect " + to.toString() + ": " + race->lastError.message(), replyFor(race->lastError));
}

}  // namespace proxy
