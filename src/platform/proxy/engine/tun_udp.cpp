// A flow is opening (its path is being opened, its first datagrams wait, a few at most), open, rejected,
// or dropping what it gets (its outbound refused UDP, or it has ended). A flow that leaves the table while its
// path is still being opened keeps its place in the count of UDP associations until the opening ends, so
// the count stays true to what is held. When the table is full, a new flow takes the place of the
// table's least recently used flow (an unanswered one first), as a NAT would; the datagram is dropped
// when that frees nothing (the mixed inbound's associations hold the rest, or flows still opening).
#include "platform/proxy/engine/tun_udp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "platform/proxy/dns/dns_service.hpp"
#include "platform/proxy/engine/engine_context.hpp"
#include "platform/proxy/engine/outbound.hpp"
#include "platform/proxy/engine/tun_dns_stream.hpp"

namespace proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The usual NAT timeouts: a flow both ways lives a minute without traffic, one never answered half that.
constexpr auto AnsweredLife = std::chrono::seconds(60);
constexpr auto UnansweredLife = std::chrono::seconds(30);
constexpr auto SweepPeriod = std::chrono::seconds(5);
// What a flow keeps while its path opens; later datagrams are dropped, as a full queue of a link would.
constexpr std::size_t MaxWaitingDatagrams = 8;
constexpr std::size_t MaxWaitingBytes = 16 * 1024;
constexpr std::size_t MaxPacket = 65535;
// DNS queries answered at once; a flood past this is dropped, as a busy resolver would.
constexpr std::size_t MaxDnsInFlight = 256;

Destination destinationAt(const PacketEndpoint& e) { return {"", e.address, e.port}; }

std::string describe(const UdpFlowKey& key, const Destination& to) {
  return "tun: " + destinationAt(key.client).toString() + " -> " + to.toString() + " (udp): ";
}

}  // namespace

struct TunUdp::Flow {
  enum class State { Opening, Open, Rejected, Dropping };

  Flow(const UdpFlowKey& k, ConnectionCount& associations) : key(k), slot(associations) {}

  UdpFlowKey key;
  Destination to;  // where its datagrams go: the destination, or the name a fake destination stands for
  ConnectionSlot slot;  // one of the engine's UDP associations, taken before the flow was made
  State state = State::Opening;
  bool ended = false;  // out of the table: a path still being opened is closed as soon as it comes
  std::unique_ptr<UdpPath> path;
  std::vector<std::vector<uint8_t>> waiting;
  std::size_t waitingBytes = 0;
};

TunUdp::TunUdp(EngineContext& context, std::function<void(std::span<const uint8_t>)> write, bool hijackDns)
    : context_(context), write_(std::move(write)),
      flows_(context.udpAssociations.limit(), AnsweredLife, UnansweredLife), sweeper_(*context.io),
      hijackDns_(hijackDns), packet_(MaxPacket) {}

TunUdp::~TunUdp() { stop(); }

void TunUdp::start() { asio::co_spawn(sweeper_.get_executor(), sweep(), asio::detached); }

void TunUdp::stop() {
  stopped_ = true;
  sweeper_.cancel();
  for (const auto& flow : flows_.clear()) end(*flow);
}

void TunUdp::drop(Flow& flow) {
  flow.state = Flow::State::Dropping;
  flow.path.reset();
  flow.waiting = {};
  flow.waitingBytes = 0;
}

void TunUdp::end(Flow& flow) {
  flow.ended = true;
  drop(flow);
}

void TunUdp::fromClient(std::span<const uint8_t> packet, const IpPacket& parsed) {
  if (stopped_) return;
  const UdpFlowKey key{parsed.source, parsed.destination};
  const auto payload = packet.subspan(parsed.payloadOffset, parsed.length - parsed.payloadOffset);
  if (hijackDns_ && key.destination.port == DnsPort) {
    if (dnsInFlight_ < MaxDnsInFlight) {
      ++dnsInFlight_;
      asio::co_spawn(sweeper_.get_executor(), answerDns(key, std::vector<uint8_t>(payload.begin(), payload.end())),
                     asio::detached);
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (std::shared_ptr<Flow>* flow = flows_.use(key, now)) {
    if ((*flow)->state == Flow::State::Rejected) unreachable(packet, parsed);
    send(**flow, payload);
    return;
  }
  if (flows_.size() >= flows_.capacity()) {
    if (auto evicted = flows_.evictOne()) end(**evicted);
  }
  if (!context_.udpAssociations.tryAcquire()) return;
  auto flow = std::make_shared<Flow>(key, context_.udpAssociations);
  flows_.add(key, flow, now);  // every flow in the table holds an association: there is room
  Destination to = destinationAt(key.destination);
  if (context_.dns && context_.dns->isFake(to.ip)) {
    // A fake address stands for its name; one that names nothing any more has nowhere to go.
    std::optional<std::string> name = context_.dns->nameOf(to.ip);
    if (!name) {
      flow->state = Flow::State::Rejected;
      unreachable(packet, parsed);
      return;
    }
    to = Destination{*name, {}, to.port};
  }
  flow->to = to;
  const RouteDecision decision = context_.router.decide(RouteQuery{&to, Network::Udp, nullptr, nullptr});
  context_.log.info(describe(key, to) + (decision.reject ? "reject" : context_.options->outbounds[decision.outbound].tag));
  if (decision.reject) {
    flow->state = Flow::State::Rejected;
    unreachable(packet, parsed);
    return;
  }
  send(*flow, payload);
  asio::co_spawn(sweeper_.get_executor(), open(flow, decision.outbound), asio::detached);
}

void TunUdp::send(Flow& flow, std::span<const uint8_t> payload) {
  switch (flow.state) {
    case Flow::State::Open:
      flow.path->send(flow.to, payload);
      break;
    case Flow::State::Opening:
      if (flow.waiting.size() < MaxWaitingDatagrams && flow.waitingBytes + payload.size() <= MaxWaitingBytes) {
        flow.waiting.emplace_back(payload.begin(), payload.end());
        flow.waitingBytes += payload.size();
      }
      break;
    case Flow::State::Rejected:
    case Flow::State::Dropping:
      break;
  }
}

asio::awaitable<void> TunUdp::open(std::shared_ptr<Flow> flow, std::size_t outbound) {
  std::unique_ptr<UdpPath> path;
  std::string failure;
  try {
    path = co_await context_.outbounds[outbound]->openUdp();
  } catch (const DialError& e) {
    failure = e.what();
  }
  if (flow->ended) co_return;
  if (!path) {
    context_.log.warn(describe(flow->key, flow->to) + "UDP through " + context_.options->outbounds[outbound].tag +
                      " refused, datagrams dropped: " + failure);
    drop(*flow);  // it stays in the table, so that its datagrams are dropped without asking again
    co_return;
  }
  std::weak_ptr<Flow> weak = flow;
  path->start([this, weak](const Destination& from, std::span<const uint8_t> payload) {
    const auto answered = weak.lock();
    // Only the destination answers: a datagram from anywhere else is not the flow's. A name's answers
    // come from whatever address it had.
    if (!answered || answered->ended || from.port != answered->to.port ||
        (!answered->to.isName() && (from.isName() || from.ip.unmapped() != answered->key.destination.address))) {
      return;
    }
    replyTo(answered->key, payload);
  });
  flow->path = std::move(path);
  flow->state = Flow::State::Open;
  for (const auto& datagram : flow->waiting) send(*flow, datagram);
  flow->waiting = {};
  flow->waitingBytes = 0;
}

void TunUdp::replyTo(const UdpFlowKey& key, std::span<const uint8_t> payload) {
  if (flows_.answer(key, std::chrono::steady_clock::now()) == nullptr) return;
  const std::size_t length = buildUdpPacket(packet_, key.destination, key.client, payload);
  if (length > 0) write_(std::span(packet_).first(length));
}

asio::awaitable<void> TunUdp::answerDns(UdpFlowKey key, std::vector<uint8_t> query) {
  std::vector<uint8_t> response;
  if (!stopped_) response = co_await context_.dns->answer(std::move(query));
  --dnsInFlight_;
  if (stopped_ || response.empty()) co_return;
  // The answer comes from the address the query went to, as the program expects.
  const std::size_t length = buildUdpPacket(packet_, key.destination, key.client, response);
  if (length > 0) write_(std::span(packet_).first(length));
}

void TunUdp::unreachable(std::span<const uint8_t> packet, const IpPacket& parsed) {
  const std::size_t length = buildPortUnreachable(packet_, packet, parsed);
  if (length > 0) write_(std::span(packet_).first(length));
}

asio::awaitable<void> TunUdp::sweep() {
  while (!stopped_) {
    sweeper_.expires_after(SweepPeriod);
    error_code ignored;
    co_await sweeper_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopped_) co_return;
    flows_.expire(std::chrono::steady_clock::now(), [](const UdpFlowKey&, const std::shared_ptr<Flow>& flow) { end(*flow); });
  }
}

}  // namespace proxy
