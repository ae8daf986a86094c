// The shared steps of a client connection, and the dispatch on its first byte.
#include "platform/proxy/engine/session.hpp"

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/relay.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Most requests fit; a longer HTTP head takes several reads.
constexpr std::size_t ReadChunk = 4 * 1024;
}

// Both endpoints are read once, while the socket is still open, so `peer()` and the process lookup
// keep working after `client_` is closed. A failed read leaves a default endpoint instead of
// throwing.
Session::Session(EngineContext& context, tcp::socket client)
    : context_(context), client_(std::move(client)), deadline_(client_.get_executor()) {
  error_code ignored;
  peerEndpoint_ = client_.remote_endpoint(ignored);
  localEndpoint_ = client_.local_endpoint(ignored);
}

std::string Session::peer() const { return destinationOf(peerEndpoint_).toString(); }

asio::awaitable<void> Session::serve() {
  // Keeps the session alive across every suspension below; the deadline's handler holds only a
  // weak reference and would not.
  auto self = shared_from_this();
  armDeadline();
  if (!co_await readMore(ReadChunk)) co_return;
  // The byte is looked at but not consumed, so the protocol's handler finds its request whole in
  // `buffer_`.
  const uint8_t first = buffer_.front();
  if (first == 0x05) {
    co_await serveSocks5(self);
  } else if (first == 0x04) {
    co_await serveSocks4(self);
  } else if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '\r' || first == '\n') {
    // An HTTP request may come after empty lines, which its parser skips.
    co_await serveHttp(self);
  } else {
    context_.log.debug("mixed: " + peer() + ": not a proxy protocol; closed");
  }
  disarmDeadline();
  error_code ignored;
  client_.close(ignored);
}

// `limit` bounds the whole buffer, not this read: with 8192 bytes held and a limit of 10000, at
// most 1808 more are read. A full buffer gives false without touching the socket.
asio::awaitable<bool> Session::readMore(std::size_t limit) {
  if (buffer_.size() >= limit) co_return false;
  const size_t old = buffer_.size();
  buffer_.resize(std::min(limit, old + ReadChunk));
  error_code ec;
  const size_t n = co_await client_.async_read_some(asio::buffer(buffer_.data() + old, buffer_.size() - old),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  // Cuts the buffer back to what arrived; after a failed read n is 0 and the earlier bytes remain
  // as they were.
  buffer_.resize(old + n);
  co_return !ec && n > 0;
}

asio::awaitable<bool> Session::send(std::span<const uint8_t> bytes) {
  error_code ec;
  co_await asio::async_write(client_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> Session::send(std::string_view text) {
  // Only a view is passed on, so the text must stay valid until the returned awaitable has
  // finished.
  return send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Session::armDeadline() { armDeadline(context_.settings.handshakeTimeout, {}); }

void Session::armDeadline(std::chrono::milliseconds limit, std::weak_ptr<tcp::socket> companion) {
  // Setting a new expiry cancels the wait already pending, whose handler then gets an error and
  // returns, so arming again replaces the earlier limit.
  deadline_.expires_after(limit);
  deadline_.async_wait([self = weak_from_this(), companion = std::move(companion)](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    // Closing the socket makes its pending operation fail, which lets the waiting coroutine end by
    // itself.
    if (auto s = self.lock()) s->client_.close(ignored);
    if (auto c = companion.lock()) c->close(ignored);
  });
}

void Session::disarmDeadline() { deadline_.cancel(); }

const std::string* Session::lookupProcess(void* self) {
  auto* s = static_cast<Session*>(self);
  if (!s->processAsked_) {
    // Set before asking, so a lookup that finds nothing is not repeated for later rules either.
    s->processAsked_ = true;
    if (s->context_.processName) {
      s->process_ = s->context_.processName(destinationOf(s->peerEndpoint_), destinationOf(s->localEndpoint_));
    }
  }
  return s->process_ ? &*s->process_ : nullptr;
}

RouteDecision Session::route(const Destination& to, Network network) {
  const RouteQuery query{&to, network, &Session::lookupProcess, this};
  const RouteDecision decision = context_.router.decide(query);
  // Checked here so that the strings are not built when the line would not be logged.
  if (context_.options->logLevel <= LogLevel::Info) {
    std::string by = decision.rule >= 0 ? " by rule " + std::to_string(decision.rule) : " by final";
    if (decision.rule == UnspecifiedAddressRefused) by = ", the unspecified address";
    context_.log.info("mixed: " + peer() + " -> " + to.toString() + " (" + (network == Network::Tcp ? "tcp" : "udp") +
                      "): " + decisionName(decision) + by);
  }
  return decision;
}

std::string Session::decisionName(const RouteDecision& decision) const {
  return decision.reject ? "reject" : context_.options->outbounds[decision.outbound].tag;
}

asio::awaitable<void> Session::relayTo(tcp::socket& remote) {
  // The relay has its own idle limit; a handshake deadline left running would cut a working
  // connection.
  disarmDeadline();
  // The relay reads only from the sockets, so bytes already buffered must go out first or they
  // would be lost.
  if (!buffer_.empty()) {
    error_code ec;
    co_await asio::async_write(remote, asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.clear();
    if (ec) co_return;
  }
  // `clear()` keeps the capacity, which would otherwise stay allocated for as long as the relay
  // runs.
  buffer_.shrink_to_fit();
  co_await relay(client_, remote, context_.settings.idleTimeout);
}

}  // namespace proxy
