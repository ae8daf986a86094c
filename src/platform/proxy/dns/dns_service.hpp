#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// The DNS service of TUN capture: answers the queries that programs send to port 53 of any address,
// and names the fake addresses it handed out. Each query goes to the server that the document's DNS
// rules choose for its name: the fake-IP server answers A with an address of its pool (TTL 1) and
// every other type with NODATA, as it has no IPv6 range; an "https" server is asked over DNS over
// HTTPS, A and AAAA answers kept for their TTL, and its failure answered with SERVFAIL. Queries that
// are not standard queries of class IN, or that name something other than a host name, are REFUSED;
// what does not parse as a query gets no answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"
#include "platform/proxy/dns/dns_cache.hpp"
#include "platform/proxy/dns/dns_router.hpp"
#include "platform/proxy/dns/fake_ip_pool.hpp"

namespace proxy {

class DohClient;

// How the query came and its response goes: a datagram is answered within the size the query allows
// (udpResponseLimit), a response that does not fit becoming an empty one with TC set; a stream
// (DNS over TCP, two length bytes before each message, which the caller handles) takes any size.
enum class DnsTransport { Datagram, Stream };

struct DnsServiceSettings {
  // The file the fake-IP pool is kept in across restarts; empty: not kept. With more than one fake-IP
  // server, the second and later add ".<tag>" to it.
  std::string poolFile;
  // Names kept by each fake-IP pool.
  std::size_t poolCapacity = FakeIpPool::DefaultCapacity;
  // SO_MARK of the sockets to "https" servers (0: none).
  uint32_t mark = 0;
  // Time limit of each step of a query to an "https" server.
  std::chrono::milliseconds timeout{5000};
  // How long after a new mapping the pool file is written, so that a burst of names costs one write.
  std::chrono::milliseconds saveDelay{2000};
  // One line per problem (a pool file not read or not written, a server that failed), without a line end.
  std::function<void(std::string_view)> warn;
};

class DnsService {
 public:
  // `options` must have DNS (hasDns) and `router` be built from it; both must outlive this. Reads the
  // pool files. Throws base::Error for a server address that does not parse or rules naming unknown tags.
  DnsService(boost::asio::io_context& io, const EngineOptions& options, const Router& router, DnsServiceSettings settings);
  // Writes the pools that changed since they were last written.
  ~DnsService();
  DnsService(const DnsService&) = delete;
  DnsService& operator=(const DnsService&) = delete;

  // The response to the DNS message `query`; empty when it gets none. Runs on the loop of `io`.
  boost::asio::awaitable<std::vector<uint8_t>> answer(std::vector<uint8_t> query,
                                                      DnsTransport transport = DnsTransport::Datagram);

  // The name whose fake address `address` is; nothing when it is none of the pools' named addresses.
  // Counts as a use of the mapping, which keeps it from being recycled soon. On the loop's thread.
  std::optional<std::string> nameOf(const base::IpAddress& address);
  // Whether `address` (IPv4-mapped or not) lies in a fake-IP server's range, named or not.
  bool isFake(const base::IpAddress& address) const;

  // Writes the pools that changed now; done after saveDelay by itself and when this goes.
  void flush();

 private:
  struct Server {
    std::unique_ptr<FakeIpPool> pool;  // fakeip
    std::string poolFile;
    std::unique_ptr<DohClient> doh;  // https
    std::unique_ptr<DnsCache> cache;  // https: its own answers only
    std::string tag;
  };

  boost::asio::awaitable<std::vector<uint8_t>> respond(const DnsQuery& query, std::vector<uint8_t> raw);
  boost::asio::awaitable<std::vector<uint8_t>> askUpstream(Server& server, const DnsQuery& query, std::vector<uint8_t> raw);
  void scheduleSave();
  void warn(std::string_view line) const;

  DnsServiceSettings settings_;
  DnsRouter router_;
  std::vector<Server> servers_;  // in the document's order, as the DNS router counts them
  boost::asio::steady_timer saveTimer_;
  bool saveScheduled_ = false;
  std::shared_ptr<bool> alive_;  // false once this is gone, for the save timer's handler
};

}  // namespace proxy
