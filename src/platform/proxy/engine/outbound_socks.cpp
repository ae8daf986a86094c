// The "socks" outbound: a SOCKS5 client (no authentication) to the configured server. Names go to the
// server unresolved (ATYP 3), so the far side resolves them; UDP goes through an association that the
// server opens for us, and when it refuses one the caller drops the datagrams.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/proxy/engine/datagram_reader.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

const char* replyText(uint8_t rep) {
  switch (rep) {
    case 0x01: return "general failure";
    case 0x02: return "not allowed by the server's rules";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "timed out";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown reply";
  }
}

std::vector<uint8_t> encodeRequest(uint8_t command, const Destination& to) {
  // Room for the longest request up front: one allocation, and nothing for GCC 12 at -O3 to misread as
  // a write past a grown buffer.
  std::vector<uint8_t> out;
  out.reserve(4 + 1 + 255 + 2);
  out.insert(out.end(), {0x05, command, 0x00});
  if (to.isName()) {
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(to.host.size()));
    out.insert(out.end(), to.host.begin(), to.host.end());
  } else {
    out.push_back(to.ip.is4() ? 0x01 : 0x04);
    out.insert(out.end(), to.ip.bytes().begin(), to.ip.bytes().begin() + static_cast<long>(to.ip.byteLength()));
  }
  out.push_back(static_cast<uint8_t>(to.port >> 8));
  out.push_back(static_cast<uint8_t>(to.port & 0xff));
  return out;
}

class SocksOutbound : public Outbound {
 public:
  SocksOutbound(const OutboundOptions& options, uint32_t mark)
      : mark_(mark), server_(tcpEndpoint(options.server, options.serverPort)),
        where_("socks server " + Destination{"", options.server, options.serverPort}.toString()) {}

  asio::awaitable<tcp::socket> connect(const Destination& to) override {
    if (to.isName() && to.host.size() > 255) throw DialError("name too long for SOCKS5", Socks5Reply::GeneralFailure);
    auto socket = co_await handshake(0x01, to);
    co_return std::move(*socket);
  }

  asio::awaitable<std::unique_ptr<UdpPath>> openUdp() override;

 private:
  // Connects to the server and has it carry out `command`; the reply's bound address is returned in
  // `bound`. The whole exchange runs under the dial time limit.
  asio::awaitable<std::shared_ptr<tcp::socket>> handshake(uint8_t command, const Destination& to,
                                                          Destination* bound = nullptr) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    asio::steady_timer limit(executor, DialTimeout);
    auto expired = std::make_shared<bool>(false);
    limit.async_wait([socket, expired](const error_code& ec) {
      if (ec) return;
      *expired = true;
      error_code ignored;
      socket->close(ignored);
    });
    error_code ec;
    auto fail = [&](const std::string& what, Socks5Reply reply) {
      limit.cancel();
      if (*expired) return DialError(where_ + ": timed out", Socks5Reply::TtlExpired);
      return DialError(where_ + ": " + what, reply);
    };
    ec = openMarked(*socket, server_.protocol(), mark_);
    if (!ec) co_await socket->async_connect(server_, redirect(ec));
    if (ec) throw fail(ec.message(), Socks5Reply::GeneralFailure);
    const uint8_t greeting[3] = {0x05, 0x01, 0x00};
    co_await asio::async_write(*socket, asio::buffer(greeting), redirect(ec));
    uint8_t choice[2];
    if (!ec) co_await asio::async_read(*socket, asio::buffer(choice), redirect(ec));
    if (ec) throw fail(ec.message(), Socks5Reply::GeneralFailure);
    if (choice[0] != 0x05 || choice[1] != 0x00) throw fail("wants authentication", Socks5Reply::GeneralFailure);
    const auto request = encodeRequest(command, to);
    co_await asio::async_write(*socket, asio::buffer(request), redirect(ec));
    uint8_t head[5];
    if (!ec) co_await asio::async_read(*socket, asio::buffer(head), redirect(ec));
    if (ec) throw fail(ec.message(), Socks5Reply::GeneralFailure);
    if (head[0] != 0x05) throw fail("not a SOCKS5 reply", Socks5Reply::GeneralFailure);
    if (head[1] != 0x00) throw fail(replyText(head[1]), head[1] <= 0x08 ? Socks5Reply{head[1]} : Socks5Reply::GeneralFailure);
    // The bound address: its first byte is already in `head`.
    size_t rest = 0;
    if (head[3] == 0x01) rest = 4 - 1 + 2;
    else if (head[3] == 0x04) rest = 16 - 1 + 2;
    else if (head[3] == 0x03) rest = head[4] + 2u;
    else throw fail("bad address type in reply", Socks5Reply::GeneralFailure);
    std::vector<uint8_t> tail(rest);
    co_await asio::async_read(*socket, asio::buffer(tail), redirect(ec));
    if (ec) throw fail(ec.message(), Socks5Reply::GeneralFailure);
    limit.cancel();
    if (*expired) throw fail("timed out", Socks5Reply::TtlExpired);
    if (bound != nullptr && head[3] != 0x03) {
      std::array<uint8_t, 16> addr{};
      addr[0] = head[4];
      const size_t length = tail.size() - 2 + 1;
      std::copy_n(tail.begin(), length - 1, addr.begin() + 1);
      bound->ip = base::IpAddress::fromBytes(std::span<const uint8_t>(addr.data(), length));
      bound->port = static_cast<uint16_t>(tail[tail.size() - 2] << 8 | tail.back());
    }
    co_return socket;
  }

  uint32_t mark_;
  tcp::endpoint server_;
  std::string where_;
};

// A UDP association through the server: datagrams carry the SOCKS5 UDP header both ways. The control
// connection stays open for as long as the association is used.
class SocksUdp : public UdpPath, public std::enable_shared_from_this<SocksUdp> {
 public:
  SocksUdp(std::shared_ptr<tcp::socket> control, udp::socket socket, udp::endpoint relay)
      : control_(std::move(control)), socket_(std::move(socket)), relay_(relay) {}

  void send(const Destination& to, std::span<const uint8_t> payload) override {
    std::vector<uint8_t> datagram = encodeSocks5UdpHeader(to);
    if (to.isName() && to.host.size() > 255) return;
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    error_code ignored;
    socket_.send_to(asio::buffer(datagram), relay_, 0, ignored);
  }

  void start(Receiver receiver) override {
    receiver_ = std::move(receiver);
    asio::co_spawn(socket_.get_executor(), receive(shared_from_this()), asio::detached);
  }

  void close() {
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    control_->close(ignored);
  }

 private:
  static asio::awaitable<void> receive(std::shared_ptr<SocksUdp> self) {
    DatagramReader reader;
    for (;;) {
      udp::endpoint from;
      error_code ec;
      const auto datagram = co_await reader.receive(self->socket_, from, ec);
      if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec || from != self->relay_) continue;
      const auto header = parseSocks5UdpHeader(datagram);
      if (!header.done()) continue;
      self->receiver_(header.value.destination, datagram.subspan(header.consumed));
    }
  }

  std::shared_ptr<tcp::socket> control_;
  udp::socket socket_;
  udp::endpoint relay_;
  Receiver receiver_;
  bool closed_ = false;
};

class SocksUdpHandle : public UdpPath {
 public:
  explicit SocksUdpHandle(std::shared_ptr<SocksUdp> path) : path_(std::move(path)) {}
  ~SocksUdpHandle() override { path_->close(); }
  void send(const Destination& to, std::span<const uint8_t> payload) override { path_->send(to, payload); }
  void start(Receiver receiver) override { path_->start(std::move(receiver)); }

 private:
  std::shared_ptr<SocksUdp> path_;
};

asio::awaitable<std::unique_ptr<UdpPath>> SocksOutbound::openUdp() {
  Destination bound;
  // We do not know our own source port yet, so the association is asked for from any address.
  const Destination any{"", server_.address().is_v4() ? base::IpAddress::v4(0) : base::IpAddress::v6({}), 0};
  auto control = co_await handshake(0x03, any, &bound);
  udp::endpoint relay{server_.address(), bound.port};
  // A server that answers with an unspecified address means its own address.
  if (bound.ip.valid() && !asioAddress(bound.ip).is_unspecified()) relay.address(asioAddress(bound.ip));
  udp::socket socket(co_await asio::this_coro::executor);
  const error_code ec = openMarked(socket, relay.protocol(), mark_);
  if (ec) throw DialError(where_ + ": UDP socket: " + ec.message(), Socks5Reply::GeneralFailure);
  co_return std::make_unique<SocksUdpHandle>(std::make_shared<SocksUdp>(std::move(control), std::move(socket), relay));
}

}  // namespace

std::unique_ptr<Outbound> makeSocksOutbound(const OutboundOptions& options, uint32_t mark) {
  return std::make_unique<SocksOutbound>(options, mark);
}

}  // namespace proxy
