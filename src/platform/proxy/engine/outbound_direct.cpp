// The "direct" outbound: the device's own connections, and for UDP one unconnected socket per address
// family that sends each datagram where it is addressed and hands back whatever comes in.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "platform/proxy/engine/datagram_reader.hpp"
#include "platform/proxy/engine/dns_resolver.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

class DirectUdp : public UdpPath, public std::enable_shared_from_this<DirectUdp> {
 public:
  explicit DirectUdp(EngineContext& context) : context_(context), v4_(*context.io), v6_(*context.io) {}

  void send(const Destination& to, std::span<const uint8_t> payload) override {
    if (!to.isName()) {
      sendTo(to.ip, to.port, payload);
      return;
    }
    if (auto it = names_.find(to.host); it != names_.end()) {
      sendTo(it->second, to.port, payload);
      return;
    }
    // The first datagram to a name waits for its address; names are kept for the association's life.
    auto self = shared_from_this();
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    context_.resolver->lookup(to.host, AF_INET, [self, to, copy = std::move(copy)](std::vector<base::IpAddress> found, std::string) {
      if (found.empty() || self->closed_) return;
      self->names_[to.host] = found.front();
      self->sendTo(found.front(), to.port, copy);
    });
  }

  void start(Receiver receiver) override { receiver_ = std::move(receiver); }

  void close() {
    closed_ = true;
    error_code ignored;
    v4_.close(ignored);
    v6_.close(ignored);
  }

 private:
  void sendTo(const base::IpAddress& ip, uint16_t port, std::span<const uint8_t> payload) {
    udp::socket& s = ip.is4() ? v4_ : v6_;
    if (!s.is_open()) {
      if (openMarked(s, ip.is4() ? udp::v4() : udp::v6(), context_.socketMark)) return;
      asio::co_spawn(s.get_executor(), receive(shared_from_this(), &s), asio::detached);
    }
    error_code ignored;
    s.send_to(asio::buffer(payload.data(), payload.size()), udpEndpoint(ip, port), 0, ignored);
  }

  static asio::awaitable<void> receive(std::shared_ptr<DirectUdp> self, udp::socket* s) {
    DatagramReader reader;
    for (;;) {
      udp::endpoint from;
      error_code ec;
      const auto datagram = co_await reader.receive(*s, from, ec);
      if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec || !self->receiver_) continue;
      self->receiver_(destinationOf(from), datagram);
    }
  }

  EngineContext& context_;
  udp::socket v4_, v6_;
  std::map<std::string, base::IpAddress> names_;
  Receiver receiver_;
  bool closed_ = false;
};

// The session owns this handle; the path itself lives on while its receive loops finish.
class DirectUdpHandle : public UdpPath {
 public:
  explicit DirectUdpHandle(std::shared_ptr<DirectUdp> path) : path_(std::move(path)) {}
  ~DirectUdpHandle() override { path_->close(); }
  void send(const Destination& to, std::span<const uint8_t> payload) override { path_->send(to, payload); }
  void start(Receiver receiver) override { path_->start(std::move(receiver)); }

 private:
  std::shared_ptr<DirectUdp> path_;
};

class DirectOutbound : public Outbound {
 public:
  explicit DirectOutbound(EngineContext& context) : context_(context) {}
  asio::awaitable<asio::ip::tcp::socket> connect(const Destination& to) override { return dialDirect(context_, to); }
  asio::awaitable<std::unique_ptr<UdpPath>> openUdp() override {
    co_return std::make_unique<DirectUdpHandle>(std::make_shared<DirectUdp>(context_));
  }

 private:
  EngineContext& context_;
};

}  // namespace

std::unique_ptr<Outbound> makeDirectOutbound(EngineContext& context) { return std::make_unique<DirectOutbound>(context); }

}  // namespace proxy
