// Answering captured DNS queries from the fake-IP pools and the DNS-over-HTTPS servers.
#include "platform/proxy/dns/dns_service.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "platform/base/error.hpp"
#include "platform/proxy/dns/dns_message.hpp"
#include "platform/proxy/dns/doh_client.hpp"
#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {

// In seconds. A short life makes programs ask again soon, so they do not hold on to an address
// that the pool may later give to another name.
constexpr uint32_t FakeTtl = 1;
constexpr uint8_t OpcodeQuery = 0;

// "ADDRESS" or "IPV4:PORT" or "[IPV6]:PORT"; the port is 443 when not given.
DohServer dohServer(const DnsServerOptions& s) {
  const std::string& text = s.server;
  std::string host = text;
  uint16_t port = 443;
  const std::size_t colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  // One colon separates a port, while several without brackets are a bare IPv6 address, kept whole
  // with port 443. A bracketed address needs a port: without one the last colon lies inside the
  // brackets, the host loses its ']' and is refused below.
  if (colon != std::string::npos && (bracketed || text.find(':') == colon)) {
    host = text.substr(0, colon);
    if (bracketed) {
      if (host.size() < 2 || host.back() != ']') throw base::Error("dns server " + s.tag + ": bad address " + text);
      host = host.substr(1, host.size() - 2);
    }
    const std::string number = text.substr(colon + 1);
    const auto r = std::from_chars(number.data(), number.data() + number.size(), port);
    // from_chars fails on an empty number and on one over 65535, and the pointer test refuses
    // trailing text: "853x" stops at the 'x'.
    if (r.ec != std::errc() || r.ptr != number.data() + number.size() || port == 0) {
      throw base::Error("dns server " + s.tag + ": bad port in " + text);
    }
  }
  const auto address = base::tryParseIpAddress(host);
  if (!address) throw base::Error("dns server " + s.tag + ": not an IP address: " + text);
  return {address->unmapped(), port, s.path.empty() ? "/dns-query" : s.path};
}

// The port plays no part here, so 0 is passed; only the kind of destination that the text gives is
// looked at.
bool isHostName(const std::string& name) {
  const auto d = destinationFromHost(name, 0);
  return d && d->isName();
}

}  // namespace

// The rules are compiled first, so an unknown tag throws before any pool file is read. One entry
// is added for each configured server, in order, because serverFor's result is used directly as an
// index into servers_. An entry has either a pool, or a DoH client with its cache; respond tells
// them apart by the pool.
DnsService::DnsService(asio::io_context& io, const EngineOptions& options, const Router& router, DnsServiceSettings settings)
    : settings_(std::move(settings)), router_(DnsRouter::build(options.dns, router)), saveTimer_(io),
      alive_(std::make_shared<bool>(true)) {
  std::size_t fakeServers = 0;
  for (const auto& s : options.dns.servers) {
    Server server;
    server.tag = s.tag;
    if (s.type == "fakeip") {
      server.pool = std::make_unique<FakeIpPool>(s.inet4Range, settings_.poolCapacity);
      if (!settings_.poolFile.empty()) {
        server.poolFile = fakeServers == 0 ? settings_.poolFile : settings_.poolFile + "." + s.tag;
        // A pool file that cannot be loaded is reported but does not stop the service from
        // starting.
        if (const auto problem = server.pool->load(server.poolFile)) warn(*problem);
      }
      ++fakeServers;
    } else {
      server.doh = std::make_unique<DohClient>(io, dohServer(s), settings_.mark, settings_.timeout);
      server.cache = std::make_unique<DnsCache>();
    }
    servers_.push_back(std::move(server));
  }
}

// Clears the flag before anything is destroyed. Coroutines of answer that are still suspended hold
// their own copy of the pointer and see false when they resume.
DnsService::~DnsService() {
  *alive_ = false;
  flush();
}

void DnsService::warn(std::string_view line) const {
  if (settings_.warn) settings_.warn(line);
}

// A failed save is reported and the loop goes on, so one unwritable file does not keep the other
// pools from being written.
void DnsService::flush() {
  for (auto& s : servers_) {
    if (!s.pool || s.poolFile.empty() || !s.pool->dirty()) continue;
    try {
      s.pool->save(s.poolFile);
    } catch (const std::exception& e) {
      warn(std::string("fake-IP pool: not saved: ") + e.what());
    }
  }
}

// One timer serves all pools. Calls made while it runs return at once and do not push it back:
// with a delay of 2 s, mappings made at 0 s and 1.5 s are both written at 2 s.
void DnsService::scheduleSave() {
  if (saveScheduled_ || settings_.poolFile.empty()) return;
  saveScheduled_ = true;
  saveTimer_.expires_after(settings_.saveDelay);
  // The handler can run after this object is gone, so it looks at the flag before touching a
  // member. Locking alone is not enough: a suspended answer may keep the flag itself alive, which
  // is why its value is tested too.
  saveTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    const auto still = alive.lock();
    if (!still || !*still) return;
    saveScheduled_ = false;
    if (!ec) flush();
  });
}

// The first pool whose range holds the address decides, even when it has no name for it; later
// pools are not asked.
std::optional<std::string> DnsService::nameOf(const base::IpAddress& address) {
  for (auto& s : servers_) {
    if (s.pool && s.pool->inRange(address.unmapped())) return s.pool->nameOf(address);
  }
  return std::nullopt;
}

// Asks only about the range, so unlike nameOf it does not count as a use of a mapping.
bool DnsService::isFake(const base::IpAddress& address) const {
  return std::any_of(servers_.begin(), servers_.end(),
                     [&](const Server& s) { return s.pool && s.pool->inRange(address.unmapped()); });
}

asio::awaitable<std::vector<uint8_t>> DnsService::answer(std::vector<uint8_t> raw, DnsTransport transport) {
  const auto query = parseDnsQuery(raw);
  if (!query) co_return std::vector<uint8_t>{};
  // A copy held by the coroutine, readable even when the service is destroyed during the wait
  // below.
  const auto alive = alive_;
  // `raw` can be given away because the parsed query owns copies of its name and question bytes.
  // The query stays in this coroutine's frame while respond refers to it.
  std::vector<uint8_t> response = co_await respond(*query, std::move(raw));
  if (!*alive) co_return std::vector<uint8_t>{};
  // A response of 600 bytes to a query without EDNS exceeds 512 and is replaced by an empty one
  // with TC set; had the query announced 1232, it would go out whole.
  if (transport == DnsTransport::Datagram && response.size() > udpResponseLimit(*query)) {
    response = buildDnsResponse(*query, DnsRcode::NoError, {}, true);
  }
  co_return response;
}

asio::awaitable<std::vector<uint8_t>> DnsService::respond(const DnsQuery& query, std::vector<uint8_t> raw) {
  // Must come before the routing: a name that is not plain was left empty by the parser, and the
  // rules would then choose a server for the wrong name.
  if (query.opcode != OpcodeQuery || query.qclass != DnsClassIn || !query.plainName) {
    co_return buildDnsResponse(query, DnsRcode::Refused);
  }
  Server& server = servers_[router_.serverFor(query.name)];
  if (server.pool) {
    // Tested before the type, so a name that is no host name gets NXDOMAIN for AAAA as well, and
    // takes no address from the pool.
    if (!isHostName(query.name)) co_return buildDnsResponse(query, DnsRcode::NxDomain);
    // NODATA and not NXDOMAIN: the name exists, it only lacks this type, so a program that asked
    // for AAAA can still use the A answer.
    if (query.type != DnsTypeA) co_return buildDnsResponse(query, DnsRcode::NoError);
    const DnsAddressRecord record{server.pool->addressFor(query.name), FakeTtl};
    if (server.pool->dirty()) scheduleSave();
    co_return buildDnsResponse(query, DnsRcode::NoError, std::span(&record, 1));
  }
  co_return co_await askUpstream(server, query, std::move(raw));
}

// Both references must stay valid across the wait: `query` lives in answer's frame, but `server`
// belongs to this object and may be used afterwards only once the flag has been checked.
asio::awaitable<std::vector<uint8_t>> DnsService::askUpstream(Server& server, const DnsQuery& query, std::vector<uint8_t> raw) {
  const bool address = query.type == DnsTypeA || query.type == DnsTypeAaaa;
  if (address) {
    if (auto kept = server.cache->find(query.name, query.type, DnsCache::Clock::now())) {
      co_return buildDnsResponse(query, DnsRcode::NoError, *kept);
    }
  }
  // Addresses are asked afresh, so that the reply can be read and kept; any other type is passed on as
  // the program wrote it. RFC 8484 asks for ID 0, which also lets replies be cached on the way.
  std::vector<uint8_t> upstream;
  if (address) {
    auto built = buildDnsQuery(0, query.name, query.type);
    if (!built) co_return buildDnsResponse(query, DnsRcode::Refused);
    upstream = std::move(*built);
  } else {
    upstream = std::move(raw);
    // Both bytes exist, since a message that parsed as a query has at least the 12 bytes of a
    // header.
    upstream[0] = upstream[1] = 0;
  }
  const auto alive = alive_;
  std::vector<uint8_t> reply;
  std::string failure;
  // The error is only noted here, because reporting it uses this object, which may have gone
  // during the wait.
  try {
    reply = co_await server.doh->exchange(std::move(upstream));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!*alive) co_return std::vector<uint8_t>{};
  if (!failure.empty()) {
    warn("dns: " + query.name + ": " + failure);
    co_return buildDnsResponse(query, DnsRcode::ServFail);
  }
  // The reply is passed on unread, its code and records as the server sent them. Only the header's
  // length and the response bit are checked, and the program's own ID replaces the 0 sent
  // upstream.
  if (!address) {
    if (reply.size() < 12 || (reply[2] & 0x80) == 0) co_return buildDnsResponse(query, DnsRcode::ServFail);
    reply[0] = static_cast<uint8_t>(query.id >> 8);
    reply[1] = static_cast<uint8_t>(query.id);
    co_return reply;
  }
  const auto read = parseDnsReply(reply, query.type);
  if (!read) {
    warn("dns: " + query.name + ": the server's reply does not parse");
    co_return buildDnsResponse(query, DnsRcode::ServFail);
  }
  // NXDOMAIN is handed on as it is; any other error becomes SERVFAIL, so an upstream REFUSED (5)
  // reaches the program as 2. Neither is cached.
  if (read->rcode == DnsRcode::NxDomain) co_return buildDnsResponse(query, DnsRcode::NxDomain);
  if (read->rcode != DnsRcode::NoError) co_return buildDnsResponse(query, DnsRcode::ServFail);
  server.cache->store(query.name, query.type, read->addresses, DnsCache::Clock::now());
  co_return buildDnsResponse(query, DnsRcode::NoError, read->addresses);
}

}  // namespace proxy
