// Name resolution for the outbounds without blocking the loop: c-ares runs the queries, and its sockets
// and timeouts are watched by the engine's Asio loop. Answers come back on the loop, never from inside
// the resolver's own processing, so a caller may start further queries or drop the resolver from there.
#pragma once

#include <ares.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace proxy {

class DnsResolver {
 public:
  // Addresses of the asked family; empty with an error text when the lookup failed, empty without one
  // when the name has no address of that family.
  using Callback = std::function<void(std::vector<base::IpAddress> addresses, std::string error)>;

  // Reads the system's resolver configuration and hosts file; the queries' sockets carry `mark`
  // (SO_MARK, when not 0). Throws base::Error.
  DnsResolver(boost::asio::io_context& io, uint32_t mark);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // `family` is AF_INET or AF_INET6.
  void lookup(const std::string& name, int family, Callback done);

  // Stops watching c-ares's sockets and ends every query (their callbacks are dropped). Call it while the
  // loop still exists but no longer runs.
  void shutdown();

 private:
  struct Watcher;
  static void socketState(void* self, ares_socket_t fd, int readable, int writable);
  static int configureSocket(ares_socket_t fd, int type, void* self);
  void watch(ares_socket_t fd, bool readable, bool writable);
  void arm(const std::shared_ptr<Watcher>& w);
  void resetTimer();

  boost::asio::io_context& io_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watcher>> watchers_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
  uint32_t mark_;
};

}  // namespace proxy
