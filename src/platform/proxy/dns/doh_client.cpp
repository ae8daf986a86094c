// DNS over HTTPS with Beast over Asio's TLS stream; the only file of the DNS service that sees either.
#include "platform/proxy/dns/doh_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/base/error.hpp"
#include "platform/proxy/dns/dns_message.hpp"
#include "platform/proxy/engine/endpoints.hpp"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// Sent as both Content-Type and Accept, and required of the reply.
constexpr char MessageType[] = "application/dns-message";

// The buffer stays with its stream because a read may take in more bytes than one response needs;
// the next read on the same connection has to start with those.
struct Connection {
  Connection(asio::io_context& io, ssl::context& tls) : stream(io, tls) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

// Brackets keep the colons of an IPv6 address apart from the port's, and the default HTTPS port is
// left out. exchange also names the server this way in its errors.
std::string hostHeader(const DohServer& s) {
  const std::string host = s.address.is4() ? s.address.toString() : "[" + s.address.toString() + "]";
  return s.port == 443 ? host : host + ":" + std::to_string(s.port);
}

// Throws "<step>: <reason>" for a failed step, naming a timeout as such.
void check(const boost::system::error_code& ec, std::string_view step) {
  if (!ec) return;
  const std::string reason = ec == beast::error::timeout ? "timed out" : ec.message();
  throw base::Error(std::string(step) + ": " + reason);
}

// The server answered, but not with a DNS message: asking again on another connection would not help.
class ReplyRefused : public base::Error {
 public:
  using base::Error::Error;
};

}  // namespace

// What exchanges share. Each holds it by shared_ptr, so it outlives the client while one is
// running. `idle` and `busy` together never exceed MaxConnections: taking an idle connection moves
// it from one to the other, and a new one is opened only when none is idle and `busy` is below the
// limit.
struct DohClient::State {
  State(asio::io_context& i, DohServer s, uint32_t m, std::chrono::milliseconds t)
      : io(i), server(std::move(s)), mark(m), timeout(t), tls(ssl::context::tls_client), freed(i) {
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) throw base::Error("DNS over HTTPS: loading the trusted CAs: " + ec.message());
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // With no reachable expiry, a wait on this timer ends by cancellation.
    freed.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<std::unique_ptr<Connection>> connect() {
    auto c = std::make_unique<Connection>(io, tls);
    const asio::ip::tcp::endpoint at = tcpEndpoint(server.address, server.port);
    // Opened by hand, as async_connect would otherwise open a socket itself, without the mark.
    check(openMarked(c->stream.next_layer().socket(), at.protocol(), mark), "socket");
    SSL* handle = c->stream.native_handle();
    // The server is known by its address and not by a name, so the certificate must list that
    // address. This has to be set before the handshake, during which the certificate is verified.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), server.address.toString().c_str()) != 1) {
      throw base::Error("certificate check for " + server.address.toString() + " cannot be set");
    }
    boost::system::error_code ec;
    // One deadline for both steps: with 5 s, a connect that takes 3 s leaves 2 s for the
    // handshake.
    c->stream.next_layer().expires_after(timeout);
    co_await c->stream.next_layer().async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "connect");
    co_await c->stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "TLS handshake");
    co_return c;
  }

  // One request and its response on `c`; false when the connection must not be used again.
  asio::awaitable<bool> send(Connection& c, const std::vector<uint8_t>& query, std::vector<uint8_t>& reply) {
    http::request<http::string_body> request{http::verb::post, server.path, 11};
    request.set(http::field::host, hostHeader(server));
    request.set(http::field::content_type, MessageType);
    request.set(http::field::accept, MessageType);
    request.body().assign(query.begin(), query.end());
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    request.prepare_payload();
    boost::system::error_code ec;
    // Covers the write and the read together. It also replaces the deadline of the connection's
    // last use, which on a kept connection may have passed long ago and would make the write time
    // out.
    c.stream.next_layer().expires_after(timeout);
    co_await http::async_write(c.stream, request, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "sending the query");
    http::response_parser<http::string_body> parser;
    // A longer body makes the read fail, which bounds the memory that a reply can take.
    parser.body_limit(MaxDnsMessage);
    co_await http::async_read(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "reading the reply");
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
      throw ReplyRefused("the server answered HTTP " + std::to_string(response.result_int()));
    }
    const auto field = response[http::field::content_type];
    const std::string type(field.data(), field.size());
    // Parameters after a ';' are ignored; without one, find gives npos and the whole value is
    // compared.
    if (type.substr(0, type.find(';')) != MessageType) {
      throw ReplyRefused("the reply is " + (type.empty() ? std::string("untyped") : type) + ", not a DNS message");
    }
    reply.assign(response.body().begin(), response.body().end());
    co_return response.keep_alive();
  }

  asio::io_context& io;
  DohServer server;
  uint32_t mark;
  std::chrono::milliseconds timeout;
  ssl::context tls;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t busy = 0;      // connections taken by exchanges, being opened included
  asio::steady_timer freed;  // never expires; cancelled to wake the exchanges waiting for a connection
};

DohClient::DohClient(asio::io_context& io, DohServer server, uint32_t mark, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>(io, std::move(server), mark, timeout)) {}

DohClient::~DohClient() = default;

asio::awaitable<std::vector<uint8_t>> DohClient::exchange(std::vector<uint8_t> query) {
  const std::shared_ptr<State> state = state_;
  // Cancelling the timer wakes every waiting exchange though only one connection came free, so
  // each looks again and the others go back to waiting.
  while (state->idle.empty() && state->busy >= MaxConnections) {
    boost::system::error_code ignored;
    co_await state->freed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::unique_ptr<Connection> c;
  if (!state->idle.empty()) {
    // The connection used last is taken first, being the least likely to have been closed by the
    // server meanwhile.
    c = std::move(state->idle.back());
    state->idle.pop_back();
  }
  // Counted before the first wait, so that exchanges running while this one connects see its place
  // as taken.
  ++state->busy;
  // Gives the connection back (kept when it may be reused) and wakes a waiting exchange.
  struct Slot {
    State& s;
    std::unique_ptr<Connection>& c;
    bool keep = false;
    // Runs on return and on a throw alike, so a place is never lost. `slot` is declared after `c`
    // and destroyed before it, so the reference still holds.
    ~Slot() {
      if (keep && c) s.idle.push_back(std::move(c));
      --s.busy;
      s.freed.cancel();
    }
  } slot{*state, c};

  std::vector<uint8_t> reply;
  std::exception_ptr failure;
  if (c) {
    try {
      // When send throws, `keep` stays false and the connection is closed instead of going back to
      // `idle`.
      slot.keep = co_await state->send(*c, query, reply);
      co_return reply;
    } catch (const ReplyRefused&) {
      failure = std::current_exception();
    } catch (const base::Error&) {
      // The server may have closed the kept connection since its last use: one fresh try follows.
      c.reset();
    }
  }
  // Reached without a failure when no connection was idle or the kept one broke; `query` was only
  // read, so it can be sent again. At 5 s a limit, the worst case is 15 s: the kept connection,
  // the new connect with its handshake, and the second send.
  if (!failure) {
    try {
      c = co_await state->connect();
      slot.keep = co_await state->send(*c, query, reply);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Failures of either try leave here, with the server's address and port put to them.
  if (failure) throw base::wrapError("DNS over HTTPS to " + hostHeader(state->server), failure);
  co_return reply;
}

}  // namespace proxy
