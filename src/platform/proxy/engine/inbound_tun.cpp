// A packet read from the interface is either a captured flow's (from a program to its destination) or
// the listener's answer to one (from the interface's own address and the listener's port to the pseudo
// client); the first kind is rewritten to pseudo client:flow port -> listener, the second back to
// destination -> program. Only a SYN opens a flow. A connection's flow port is given back some time
// after the connection ends, so that the closing packets of both sides still find it.
#include "platform/proxy/engine/inbound_tun.hpp"

#include <linux/if_tun.h>
#include <netinet/in.h>
#include <unistd.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>

#include "platform/base/error.hpp"
#include "platform/base/tun_device.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/proxy/engine/endpoints.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"
#include "platform/proxy/engine/relay.hpp"
#include "platform/proxy/engine/tun_dns_stream.hpp"
#include "platform/proxy/engine/tun_naming.hpp"
#include "platform/proxy/tun/capture_routes.hpp"
#include "platform/proxy/tun/ip_packet.hpp"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Flow ports: far from the ephemeral range the listener's own side never uses for these connections.
constexpr uint16_t FirstFlowPort = 10000;
constexpr uint16_t LastFlowPort = 65000;
// A SYN that no connection followed, and a connection that has ended, keep their port this long.
constexpr auto UnclaimedLife = std::chrono::seconds(30);
constexpr auto ClosingLife = std::chrono::seconds(30);
constexpr std::size_t MaxPacket = 65535;
// The interface's MTU: the capture ends every TCP connection here, so no path beyond limits its segments,
// and the largest packets the kernel allows cost the fewest reads and writes.
constexpr uint32_t CaptureMtu = 65535;
constexpr int PacketsPerWakeup = 64;

base::IpAddress nextAddress(const base::IpAddress& a) {
  if (a.is4()) return base::IpAddress::v4(a.v4Value() + 1);
  std::array<uint8_t, 16> bytes = a.bytes();
  for (int i = 15; i >= 0 && ++bytes[static_cast<size_t>(i)] == 0; --i) {
  }
  return base::IpAddress::v6(bytes);
}

// False where the kernel has no IPv6 at all, or has it disabled on the interface (it takes
// net.ipv6.conf.default, which setting net.ipv6.conf.all changes too): an IPv6 address cannot be added
// then, and there is no IPv6 traffic to capture.
bool ipv6Enabled(const std::string& interface) {
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) return errno != ENOENT;
  std::ifstream setting("/proc/sys/net/ipv6/conf/" + interface + "/disable_ipv6");
  char disabled = '0';
  return !(setting >> disabled) || disabled == '0';
}

std::string describe(const PacketEndpoint& e) { return Destination{"", e.address, e.port}.toString(); }

bool hasRouteAction(const EngineOptions& options, std::string_view action) {
  return std::any_of(options.route.rules.begin(), options.route.rules.end(),
                     [&](const RouteRuleOptions& rule) { return rule.action == action; });
}

// A sniffed name is shown with the address the connection went to.
std::string describe(const CapturedDestination& to) {
  if (to.route.isName() && !to.dial.isName()) return to.route.host + " (" + to.dial.toString() + ")";
  return to.dial.toString();
}

// Ends the program's connection with a reset rather than an orderly close, as a refused connect would.
void reset(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

TunInbound::TunInbound(EngineContext& context, const InboundOptions& options)
    : context_(context), name_(options.interfaceName), tun_(*context.io),
      flows_(FirstFlowPort, LastFlowPort, UnclaimedLife),
      sniff_(hasRouteAction(*context.options, "sniff")),
      hijackDns_(context.dns != nullptr && hasRouteAction(*context.options, "hijack-dns")),
      udp_(context, [this](std::span<const uint8_t> packet) { write(packet); }, hijackDns_) {
  const std::string where = "tun " + name_;
  try {
    base::UniqueFd fd = base::openTunDevice(name_, IFF_TUN | IFF_NO_PI);
    tun_.assign(fd.release());
    tun_.non_blocking(true);
    rt_ = std::make_unique<netlink::RtNetlink>();
    const auto link = rt_->linkByName(name_);
    if (!link) throw base::Error("the interface went away");
    const bool ipv6 = ipv6Enabled(name_);
    if (!ipv6) context_.log.info(where + ": IPv6 is disabled here, only IPv4 is captured");
    std::vector<base::IpPrefix> addresses = options.address;
    const bool hasIpv6 = std::any_of(addresses.begin(), addresses.end(), [](const base::IpPrefix& p) { return p.address.is6(); });
    if (!hasIpv6) addresses.push_back(base::parseIpPrefix(CaptureIpv6Address));
    for (const base::IpPrefix& address : addresses) {
      const bool v4 = address.address.is4();
      if (!v4 && !ipv6) continue;
      if (std::any_of(sides_.begin(), sides_.end(), [&](const auto& s) { return s->inside.is4() == v4; })) continue;
      rt_->addAddress(link->index, address);
      sides_.push_back(std::unique_ptr<Side>(new Side{address.address, nextAddress(address.address), tcp::acceptor(*context.io), 0}));
    }
    rt_->setLinkUp(link->index, CaptureMtu);
    for (auto& side : sides_) {
      const tcp::endpoint at = tcpEndpoint(side->inside, 0);
      side->acceptor.open(at.protocol());
      // Just after the link comes up the kernel may still hold an IPv6 address as tentative, which a plain
      // bind refuses; the address is the interface's own either way.
      const int on = 1;
      ::setsockopt(side->acceptor.native_handle(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
      side->acceptor.bind(at);
      side->acceptor.listen(asio::socket_base::max_listen_connections);
      side->port = side->acceptor.local_endpoint().port();
    }
    if (options.autoRoute) {
      CaptureRouting routing{link->index, CaptureTable, CaptureMark, CaptureRulePriority, options.routeExcludeAddress,
                             options.strictRoute, ipv6};
      routes_ = std::make_unique<CaptureRoutes>(*rt_, routing);
    }
  } catch (...) {
    throw base::wrapError(where, std::current_exception());
  }
}

TunInbound::~TunInbound() = default;

void TunInbound::start() {
  udp_.start();
  asio::co_spawn(tun_.get_executor(), readLoop(), asio::detached);
  for (auto& side : sides_) asio::co_spawn(tun_.get_executor(), acceptLoop(*side), asio::detached);
}

void TunInbound::stop() {
  error_code ignored;
  for (auto& side : sides_) side->acceptor.close(ignored);
  udp_.stop();
  tun_.close(ignored);
}

asio::awaitable<void> TunInbound::readLoop() {
  std::vector<uint8_t> buffer(MaxPacket);
  for (;;) {
    error_code ec;
    co_await tun_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !tun_.is_open()) co_return;
    if (ec) {
      context_.log.warn("tun: read " + name_ + ": " + ec.message());
      co_return;
    }
    // What has queued up is read in one go, a bounded number so that the loop's other work keeps its turn.
    for (int i = 0; i < PacketsPerWakeup && tun_.is_open(); ++i) {
      const ssize_t n = ::read(tun_.native_handle(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        context_.log.warn("tun: read " + name_ + ": " + base::errnoCategory().message(errno));
        co_return;
      }
      handle(std::span(buffer).first(static_cast<std::size_t>(n)));
    }
  }
}

void TunInbound::handle(std::span<uint8_t> packet) {
  const auto parsed = parseIpPacket(packet);
  if (!parsed) return;
  if (parsed->protocol == IPPROTO_UDP) {
    udp_.fromClient(packet, *parsed);
    return;
  }
  const bool v4 = parsed->source.address.is4();
  Side* side = nullptr;
  for (auto& s : sides_) {
    if (s->inside.is4() == v4) side = s.get();
  }
  if (side == nullptr) return;
  const auto now = FlowTable::Clock::now();
  if (parsed->destination.address == side->pseudo && parsed->source.address == side->inside &&
      parsed->source.port == side->port) {
    const TcpFlow* flow = flows_.flowAt(parsed->destination.port);
    if (flow == nullptr) return;
    rewriteEndpoints(packet, *parsed, flow->destination, flow->client);
  } else {
    const bool opening = (parsed->tcpFlags & TcpSyn) && !(parsed->tcpFlags & TcpAck);
    const auto port = flows_.portOf({parsed->source, parsed->destination}, opening, now);
    if (!port) return;
    rewriteEndpoints(packet, *parsed, {side->pseudo, *port}, {side->inside, side->port});
  }
  write(packet.first(parsed->length));
}

void TunInbound::write(std::span<const uint8_t> packet) {
  // The interface takes a whole packet or none; one it cannot take now is dropped, as a link would.
  if (::write(tun_.native_handle(), packet.data(), packet.size()) < 0 && errno != EAGAIN) {
    context_.log.debug("tun: write " + name_ + ": " + base::errnoCategory().message(errno));
  }
}

asio::awaitable<void> TunInbound::acceptLoop(Side& side) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await side.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !side.acceptor.is_open()) co_return;
    if (ec) {
      co_await pauseAfterFailedAccept(side.acceptor);
      continue;
    }
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    const TcpFlow* flow = ec ? nullptr : flows_.flowAt(peer.port());
    if (flow == nullptr) {
      reset(socket);
      continue;
    }
    flows_.claim(peer.port());
    asio::co_spawn(side.acceptor.get_executor(), serve(std::move(socket), peer.port(), *flow), asio::detached);
  }
}

asio::awaitable<void> TunInbound::serve(tcp::socket client, uint16_t flowPort, TcpFlow flow) {
  const Destination sent{"", flow.destination.address, flow.destination.port};
  const std::string line = "tun: " + describe(flow.client) + " -> ";
  if (context_.connections.tryAcquire()) {
    const ConnectionSlot slot(context_.connections);
    if (hijackDns_ && sent.port == DnsPort) {
      context_.log.debug(line + sent.toString() + " (tcp): dns");
      co_await serveDnsStream(context_, client);
    } else if (std::optional<CapturedDestination> to = co_await nameCaptured(context_, client, sent, sniff_)) {
      co_await forward(client, *to, line + describe(*to) + " (tcp): ");
    } else {
      context_.log.info(line + sent.toString() + " (tcp): a fake address that names nothing (any more), reset");
      reset(client);
    }
  } else {
    reset(client);
  }
  error_code ignored;
  client.close(ignored);
  // The closing packets of both sides still need the flow for a while.
  asio::steady_timer closing(tun_.get_executor(), ClosingLife);
  co_await closing.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  flows_.release(flowPort);
}

asio::awaitable<void> TunInbound::forward(tcp::socket& client, const CapturedDestination& to, const std::string& line) {
  const RouteDecision decision = context_.router.decide(RouteQuery{&to.route, Network::Tcp, nullptr, nullptr});
  if (decision.reject) {
    context_.log.info(line + "reject");
    reset(client);
    co_return;
  }
  context_.log.info(line + context_.options->outbounds[decision.outbound].tag);
  std::optional<tcp::socket> remote;
  try {
    remote.emplace(co_await context_.outbounds[decision.outbound]->connect(to.dial));
  } catch (const DialError& e) {
    context_.log.info(line + e.what());
  }
  if (!remote) {
    reset(client);
    co_return;
  }
  error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  if (!to.firstBytes.empty()) {
    co_await asio::async_write(*remote, asio::buffer(to.firstBytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  co_await relay(client, *remote, context_.settings.idleTimeout);
}

}  // namespace proxy
