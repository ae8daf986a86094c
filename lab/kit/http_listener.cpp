// Beast-based HTTP/1.1 connections: read a request (honouring Expect: 100-continue and the size caps),
// hand it to the handler, apply its delay or hang-up, write the answer, repeat while kept alive.
// Every stage that waits for the peer runs under a deadline that closes the connection; TLS
// connections first complete their handshake under one. Each connection runs on a strand of its own,
// so its deadline never races its reads even where several threads run the io_context.
#include "kit/http_listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace lab {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::uint32_t MaxRequestHeader = 64 * 1024;
// After refusing a request the rest of its body is read and dropped for a while, so that the peer
// sees the answer instead of a reset.
constexpr auto DrainTime = std::chrono::seconds(1);
constexpr std::size_t DrainLimit = 16 * 1024 * 1024;
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
// How much a kept-alive connection reads at once while it waits for the next request to begin.
constexpr std::size_t FirstReadSize = 4096;

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string toString(beast::string_view text) { return std::string(text.data(), text.size()); }

HttpRequest toRequest(http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = toString(message.method_string());
  const std::string target = toString(message.target());
  const std::string::size_type mark = target.find('?');
  request.path = target.substr(0, mark);
  if (mark != std::string::npos) request.query = target.substr(mark + 1);
  for (const auto& field : message) {
    std::string name = toString(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), toString(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

http::response<http::string_body> toResponse(HttpReply reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(reply.status);
  if (!reply.reason.empty()) response.reason(reply.reason);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

// The answer to a request that could not be read, or nothing when the peer just went away.
std::optional<HttpReply> replyForReadError(const error_code& ec) {
  if (ec == http::error::body_limit) return HttpReply::text(413, "request body too large\n");
  if (ec == http::error::header_limit) return HttpReply::text(431, "request header too large\n");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return HttpReply::text(400, "malformed HTTP request\n");
  }
  return std::nullopt;
}

HttpReply callHandler(const HttpHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& err) {
    return HttpReply::text(500, std::string("internal error: ") + err.what() + "\n");
  }
}

template <class Stream>
void closeStream(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

// Closes the connection when the stage it is armed for outlives its limit. Arming again or disarming
// makes an earlier expiry harmless, even one whose handler is already queued.
template <class Stream>
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::shared_ptr<Stream> stream)
      : timer_(executor), stream_(std::move(stream)), generation_(std::make_shared<std::uint64_t>(0)) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t mine = ++*generation_;
    timer_.expires_after(limit);
    timer_.async_wait([stream = std::weak_ptr<Stream>(stream_), generation = generation_, mine](const error_code& ec) {
      if (ec || *generation != mine) return;
      if (const auto alive = stream.lock()) closeStream(*alive);
    });
  }

  void disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<std::uint64_t> generation_;
};

class ClientSlot;

// Connections open per TCP client address, shared by a listener and the connections it started.
struct ClientCounts {
  explicit ClientCounts(std::size_t limit) : cap(limit) {}
  const std::size_t cap;
  std::mutex mu;
  std::unordered_map<std::string, std::list<ClientSlot*>> open;
};

// One open connection of a client address, given back when the connection ends. Every local client
// shares a loopback address, so there the cap alone would let one local process lock out all the
// others: a loopback address at its cap makes room instead by closing its connection that has waited
// longest for a request (one still in its TLS handshake or header, or idling between requests).
// Connections whose request is being answered are never closed for room.
class ClientSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // nullptr when the address holds its cap of connections and none of them can make room.
  static std::unique_ptr<ClientSlot> take(std::shared_ptr<ClientCounts> counts, const std::string& address, bool local) {
    std::lock_guard lock(counts->mu);
    std::list<ClientSlot*>& open = counts->open[address];
    if (open.size() >= counts->cap) {
      auto longest = open.end();
      for (auto it = open.begin(); it != open.end(); ++it) {
        if ((*it)->waiting_ && (*it)->close_ && (longest == open.end() || (*it)->since_ < (*longest)->since_)) longest = it;
      }
      if (!local || longest == open.end()) return nullptr;
      ClientSlot* victim = *longest;
      open.erase(longest);
      victim->evicted_ = true;
      victim->close_();
    }
    auto slot = std::unique_ptr<ClientSlot>(new ClientSlot(std::move(counts), address));
    open.push_back(slot.get());
    return slot;
  }

  ~ClientSlot() {
    std::lock_guard lock(counts_->mu);
    if (evicted_) return;
    auto& open = counts_->open[address_];
    open.remove(this);
    if (open.empty()) counts_->open.erase(address_);
  }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  // How the connection is closed to make room, from any thread.
  void onEvict(std::function<void()> close) {
    std::lock_guard lock(counts_->mu);
    close_ = std::move(close);
  }
  // True while the connection waits for the peer to send a request.
  void waiting(bool on) {
    std::lock_guard lock(counts_->mu);
    waiting_ = on;
    since_ = Clock::now();
  }

 private:
  ClientSlot(std::shared_ptr<ClientCounts> counts, std::string address)
      : counts_(std::move(counts)), address_(std::move(address)) {}

  std::shared_ptr<ClientCounts> counts_;
  std::string address_;
  std::function<void()> close_;
  bool waiting_ = false;
  bool evicted_ = false;
  Clock::time_point since_ = Clock::now();
};

// What a connection's coroutine keeps besides its stream: its limits, the peer's address for the
// handler, and its client slot (none on a Unix socket).
struct Connection {
  ConnectionLimits limits;
  std::string peer;
  std::shared_ptr<ClientSlot> slot;

  // Marks the connection as waiting for a request, or not; a waiting one may be closed to make room.
  template <class Stream>
  void waiting(const std::shared_ptr<Stream>& stream, bool on) const {
    if (!slot) return;
    if (on) {
      slot->onEvict([executor = stream->get_executor(), weak = std::weak_ptr<Stream>(stream)] {
        asio::post(executor, [weak] {
          if (const auto alive = weak.lock()) closeStream(*alive);
        });
      });
    }
    slot->waiting(on);
  }
};

template <class Stream>
asio::awaitable<void> drainAndClose(std::shared_ptr<Stream> stream) {
  auto& socket = beast::get_lowest_layer(*stream);
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(DrainTime);
  deadline.async_wait([stream](const error_code& waitError) {
    if (!waitError) closeStream(*stream);
  });
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (!ec && drained < DrainLimit) {
    drained += co_await socket.async_read_some(asio::buffer(scratch), redirect(ec));
  }
  deadline.cancel();
  closeStream(*stream);
}

// An endless reply: its header without a length, its body, then zeros until the peer stops reading
// (or the write limit closes the connection).
template <class Stream>
asio::awaitable<void> writeEndless(Stream& stream, HttpReply reply, unsigned version, error_code& ec) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(reply.status);
  if (!reply.reason.empty()) head.reason(reply.reason);
  for (const auto& [name, value] : reply.headers) head.set(name, value);
  head.keep_alive(false);
  co_await http::async_write(stream, head, redirect(ec));
  if (!ec) co_await asio::async_write(stream, asio::buffer(reply.body), redirect(ec));
  const std::string zeros(64 * 1024, '\0');
  while (!ec) co_await asio::async_write(stream, asio::buffer(zeros), redirect(ec));
}

template <class Stream>
asio::awaitable<void> writeReply(Stream& stream, HttpReply reply, unsigned version, bool keepAlive,
                                 error_code& ec) {
  if (reply.endless) {
    co_await writeEndless(stream, std::move(reply), version, ec);
    co_return;
  }
  auto response = toResponse(std::move(reply), version, keepAlive);
  co_await http::async_write(stream, response, redirect(ec));
}

template <class Stream>
asio::awaitable<void> serveConnection(std::shared_ptr<Stream> stream, std::shared_ptr<const HttpHandler> handler,
                                      Connection connection) {
  const ConnectionLimits& limits = connection.limits;
  Deadline<Stream> deadline(co_await asio::this_coro::executor, stream);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MaxRequestHeader);
    parser.body_limit(limits.bodySize);
    error_code ec;
    // A kept-alive connection may idle until its next request begins; from the first byte on, a
    // request has the header time for its header, as a new connection has from the start.
    connection.waiting(stream, true);
    if (!first && buffer.size() == 0) {
      deadline.arm(limits.idle);
      const std::size_t got = co_await stream->async_read_some(buffer.prepare(FirstReadSize), redirect(ec));
      buffer.commit(got);
      if (ec) co_return;
    }
    deadline.arm(limits.header);
    co_await http::async_read_header(*stream, buffer, parser, redirect(ec));
    connection.waiting(stream, false);
    deadline.arm(limits.body);
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> goOn{http::status::continue_, parser.get().version()};
      co_await http::async_write(*stream, goOn, redirect(ec));
    }
    if (!ec) co_await http::async_read(*stream, buffer, parser, redirect(ec));
    if (ec) {
      if (auto reply = replyForReadError(ec)) {
        co_await writeReply(*stream, std::move(*reply), 11, false, ec);
        deadline.disarm();
        co_await drainAndClose(stream);
      }
      co_return;
    }
    deadline.disarm();

    auto& message = parser.get();
    const unsigned version = message.version();
    const bool keepAlive = message.keep_alive();
    HttpRequest request = toRequest(message);
    request.peer = connection.peer;
    HttpReply reply = callHandler(*handler, request);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(reply.delay);
      co_await timer.async_wait(redirect(ec));
    }
    if (reply.hangUp) {
      closeStream(*stream);
      co_return;
    }
    deadline.arm(limits.body);
    co_await writeReply(*stream, std::move(reply), version, keepAlive, ec);
    deadline.disarm();
    if (ec) co_return;
    if (!keepAlive) {
      beast::get_lowest_layer(*stream).shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
  }
}

// A connection's coroutine handles its own errors; anything that still escapes is logged, and the
// other connections carry on.
void reportFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& err) {
    std::cerr << "lab: connection failed: " << err.what() << '\n';
  } catch (...) {
    std::cerr << "lab: connection failed\n";
  }
}

// start(socket) begins serving one accepted connection; every socket gets a strand of its own.
template <class Protocol, class Start>
asio::awaitable<void> acceptLoop(asio::basic_socket_acceptor<Protocol> acceptor, Start start) {
  for (;;) {
    using Socket = typename Protocol::socket;
    Socket socket(asio::make_strand(acceptor.get_executor()));
    error_code ec;
    co_await acceptor.async_accept(socket, redirect(ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection aborted before it was accepted: wait a little rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), AcceptRetryDelay);
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    start(std::move(socket));
  }
}

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> serveTls(std::shared_ptr<TlsStream> stream, std::shared_ptr<const HttpHandler> handler,
                               Connection connection) {
  error_code ec;
  {
    Deadline<TlsStream> deadline(co_await asio::this_coro::executor, stream);
    deadline.arm(connection.limits.handshake);
    connection.waiting(stream, true);
    co_await stream->async_handshake(asio::ssl::stream_base::server, redirect(ec));
  }
  if (ec) {
    // A client that does not trust our certificate, one speaking plain HTTP, or one too slow: nothing
    // to answer.
    closeStream(*stream);
    co_return;
  }
  co_await serveConnection(stream, std::move(handler), std::move(connection));
}

std::shared_ptr<asio::ssl::context> tlsContext(const TlsIdentity& identity) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->use_certificate_chain(asio::buffer(identity.certificateChainPem));
  context->use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
  return context;
}

void replaceStaleSocket(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw std::system_error(ec, "create " + path.parent_path().string());
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists), path.string() + " is not a socket");
  }
  if (unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "remove " + path.string());
}

}  // namespace

void listenUnix(asio::io_context& io, const std::string& path, mode_t mode, const ConnectionLimits& limits,
                HttpHandler handler) {
  replaceStaleSocket(path);
  const asio::local::stream_protocol::endpoint endpoint(path);
  asio::local::stream_protocol::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  if (chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
  acceptor.listen(asio::socket_base::max_listen_connections);
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  auto start = [shared, limits](asio::local::stream_protocol::socket socket) {
    using Socket = asio::local::stream_protocol::socket;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::make_shared<Socket>(std::move(socket)), shared, Connection{limits}),
                   reportFailure);
  };
  asio::co_spawn(io, acceptLoop(std::move(acceptor), std::move(start)), asio::detached);
}

unsigned short listenTcp(asio::io_context& io, const std::string& host, unsigned short port,
                         const std::optional<TlsIdentity>& tls, const ConnectionLimits& limits, HttpHandler handler) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const unsigned short bound = acceptor.local_endpoint().port();

  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::shared_ptr<asio::ssl::context> context = tls ? tlsContext(*tls) : nullptr;
  auto counts = std::make_shared<ClientCounts>(limits.perClient);
  auto start = [shared, context, counts, limits](asio::ip::tcp::socket socket) {
    error_code ec;
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    Connection connection{limits, remote.address().to_string()};
    const asio::ip::address address = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                                          ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()))
                                          : remote.address();
    connection.slot = ClientSlot::take(counts, connection.peer, address.is_loopback());
    // Over its cap with no room to make, the client gets the connection closed at once: no handshake,
    // no answer.
    if (!connection.slot) return;
    // Requests and answers are small: send them at once instead of waiting for more to fill a packet.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto executor = socket.get_executor();
    if (context) {
      asio::co_spawn(executor,
                     serveTls(std::make_shared<TlsStream>(std::move(socket), *context), shared, std::move(connection)),
                     reportFailure);
    } else {
      asio::co_spawn(executor,
                     serveConnection(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), shared,
                                     std::move(connection)),
                     reportFailure);
    }
  };
  asio::co_spawn(io, acceptLoop(std::move(acceptor), std::move(start)), asio::detached);
  return bound;
}

}  // namespace lab
