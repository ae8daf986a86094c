// The HTTP proxy side of the mixed inbound. CONNECT opens a tunnel; an absolute-form request is sent on
// in origin form to its own host, and the connection then waits for the client's next request, which
// may go elsewhere. A connection to the same host is kept for the next request while both ends allow.
// Requests in origin form are meant for a web server, not a proxy (a web page can make a browser send
// them here): they are refused.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/proxy/document/http_framing.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"
#include "platform/proxy/engine/session.hpp"
#include "platform/proxy/protocol/http_request.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The upstream connection an absolute-form request went over, kept for the next one to the same place.
struct Upstream {
  std::shared_ptr<tcp::socket> socket;
  Destination destination;
  std::size_t outbound = 0;
  std::vector<uint8_t> buffer;  // read from the server and not yet passed on
};

enum class BodyCopy : uint8_t { Done, Failed, Damaged };

// Copies a body of known framing from `from` (its already-read bytes first) to `to`, calling `progress`
// whenever bytes move. Failed when either side failed, Damaged when the chunked framing is broken.
template <class Progress>
asio::awaitable<BodyCopy> copyBody(std::vector<uint8_t>& pending, tcp::socket& from, tcp::socket& to, BodyFraming framing,
                               uint64_t length, bool untilClose, Progress progress) {
  ChunkedScanner chunks;
  uint64_t left = length;
  constexpr std::size_t BodyChunk = 64 * 1024;
  std::unique_ptr<uint8_t[]> buffer;  // only once the body is read from the socket
  bool fromPending = true;
  for (;;) {
    if (framing == BodyFraming::None && !untilClose) co_return BodyCopy::Done;
    if (framing == BodyFraming::ContentLength && left == 0) co_return BodyCopy::Done;
    if (framing == BodyFraming::Chunked && chunks.done()) co_return BodyCopy::Done;
    std::span<const uint8_t> got;
    error_code ec;
    if (fromPending && !pending.empty()) {
      got = std::span<const uint8_t>(pending);
    } else {
      fromPending = false;
      if (!buffer) buffer.reset(new uint8_t[BodyChunk]);
      const size_t n = co_await from.async_read_some(asio::buffer(buffer.get(), BodyChunk), redirect(ec));
      if (ec) co_return untilClose && ec == asio::error::eof ? BodyCopy::Done : BodyCopy::Failed;
      got = std::span<const uint8_t>(buffer.get(), n);
    }
    size_t take = got.size();
    if (framing == BodyFraming::ContentLength) take = static_cast<size_t>(std::min<uint64_t>(left, take));
    if (framing == BodyFraming::Chunked) {
      take = chunks.feed(got);
      if (chunks.invalid()) co_return BodyCopy::Damaged;
    }
    left -= std::min<uint64_t>(left, take);
    co_await asio::async_write(to, asio::buffer(got.data(), take), redirect(ec));
    if (ec) co_return BodyCopy::Failed;
    progress();
    if (fromPending) {
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
      fromPending = false;
    } else if (take < got.size()) {
      // Bytes past the body belong to the next message.
      pending.assign(got.begin() + static_cast<long>(take), got.end());
    }
  }
}

// Reads the server's response head into `up.buffer`.
asio::awaitable<ParseResult<HttpResponseHead>> readResponseHead(Upstream& up, std::string_view method) {
  std::vector<uint8_t> chunk(16 * 1024);
  for (;;) {
    auto head = parseHttpResponseHead(up.buffer, method);
    if (!head.needMore()) co_return head;
    error_code ec;
    const size_t n = co_await up.socket->async_read_some(asio::buffer(chunk), redirect(ec));
    if (ec) {
      head.status = ParseStatus::Invalid;
      head.reason = "no response";
      co_return head;
    }
    up.buffer.insert(up.buffer.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
}

std::string_view failureResponse(const DialError& e) { return e.timedOut() ? httpGatewayTimeout() : httpBadGateway(); }

}  // namespace

asio::awaitable<void> serveHttp(std::shared_ptr<Session> s) {
  EngineContext& context = s->context();
  Upstream up;
  for (;;) {
    HttpHeadResult head = parseHttpRequestHead(std::span<const uint8_t>(s->buffer()));
    while (head.needMore()) {
      if (!co_await s->readMore(MaxHttpHeadBytes + 1)) {
        // The head never ended: too large, or the client stopped sending.
        if (s->buffer().size() > MaxHttpHeadBytes) co_await s->send(httpHeadTooLarge());
        co_return;
      }
      head = parseHttpRequestHead(std::span<const uint8_t>(s->buffer()));
    }
    if (head.invalid()) {
      context.log.debug("mixed: " + s->peer() + ": HTTP request refused: " + head.reason);
      co_await s->send(head.statusCode == 431 ? httpHeadTooLarge() : httpBadRequest());
      co_return;
    }
    s->consume(head.consumed);
    const HttpRequestHead& h = head.value;
    if (h.form == RequestTargetForm::Origin || h.form == RequestTargetForm::Asterisk) {
      if (!context.originFormLogged) {
        context.originFormLogged = true;
        context.log.warn("mixed: refused a request for " + h.target + " from " + s->peer() +
                         " that was meant for a web server, not a proxy (logged once)");
      }
      co_await s->send(httpBadRequest());
      co_return;
    }
    const RouteDecision d = s->route(h.destination, Network::Tcp);
    if (d.reject) {
      co_await s->send(httpForbidden());
      co_return;
    }
    if (h.method == "CONNECT") {
      std::optional<tcp::socket> remote;
      std::string_view failure;
      try {
        remote.emplace(co_await context.outbounds[d.outbound]->connect(h.destination));
      } catch (const DialError& e) {
        context.log.info("mixed: " + s->peer() + " -> " + h.destination.toString() + ": " + e.what());
        failure = failureResponse(e);
      }
      if (!remote) {
        co_await s->send(failure);
        co_return;
      }
      if (!co_await s->send(httpConnectionEstablished())) co_return;
      co_await s->relayTo(*remote);
      co_return;
    }

    if (!up.socket || !(up.destination == h.destination) || up.outbound != d.outbound) {
      up = Upstream{};
      std::string_view failure;
      try {
        up.socket = std::make_shared<tcp::socket>(co_await context.outbounds[d.outbound]->connect(h.destination));
      } catch (const DialError& e) {
        context.log.info("mixed: " + s->peer() + " -> " + h.destination.toString() + ": " + e.what());
        failure = failureResponse(e);
      }
      if (!up.socket) {
        co_await s->send(failure);
        co_return;
      }
      up.destination = h.destination;
      up.outbound = d.outbound;
    }
    // From here the exchange may stay silent for the idle time at most, both ways together.
    const std::weak_ptr<tcp::socket> upstream = up.socket;
    auto progress = [&s, &context, upstream] { s->armDeadline(context.settings.idleTimeout, upstream); };
    progress();
    error_code ec;
    const std::string forward = buildForwardHead(h);
    co_await asio::async_write(*up.socket, asio::buffer(forward), redirect(ec));
    if (ec) co_return;
    const BodyCopy sent = co_await copyBody(s->buffer(), s->client(), *up.socket, h.body, h.contentLength, false, progress);
    if (sent == BodyCopy::Damaged) {
      // The server has part of a request that will never end; the client hears why, and both are closed.
      context.log.debug("mixed: " + s->peer() + ": HTTP request refused: damaged chunked body");
      co_await s->send(httpBadRequest());
      co_return;
    }
    if (sent != BodyCopy::Done) co_return;

    // Interim answers (100 Continue and the like) go to the client before the final one.
    ParseResult<HttpResponseHead> response;
    for (;;) {
      response = co_await readResponseHead(up, h.method);
      if (!response.done()) {
        co_await s->send(httpBadGateway());
        co_return;
      }
      if (!co_await s->send(std::span<const uint8_t>(up.buffer.data(), response.consumed))) co_return;
      up.buffer.erase(up.buffer.begin(), up.buffer.begin() + static_cast<long>(response.consumed));
      if (response.value.status >= 200 || response.value.status == 101) break;
    }
    const HttpResponseHead& r = response.value;
    if (r.status == 101) {
      // The connection changes protocol: from here on it is a plain tunnel.
      if (!up.buffer.empty() && !co_await s->send(std::span<const uint8_t>(up.buffer))) co_return;
      co_await s->relayTo(*up.socket);
      co_return;
    }
    if (co_await copyBody(up.buffer, *up.socket, s->client(), r.body, r.contentLength, r.untilClose, progress) != BodyCopy::Done) {
      co_return;
    }
    if (r.close || r.untilClose) up = Upstream{};
    if (!h.keepAlive || r.untilClose) {
      s->client().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (s->buffer().empty()) s->buffer().shrink_to_fit();
    s->armDeadline();
  }
}

}  // namespace proxy
