// Which local program owns the other end of a connection to the proxy, for rules that match process
// names: the kernel's socket diagnostics give the client socket's owner and inode, and /proc tells
// which process holds that socket. Read-only: nothing is written and no link is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/base/ip_address.hpp"
#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

struct SocketEndpoint {
  base::IpAddress address;
  uint16_t port = 0;
};

class ProcessOwners {
 public:
  explicit ProcessOwners(std::size_t cacheSize = 256) : cacheSize_(cacheSize) {}

  // The name of the process whose socket talks from `client` to `proxyEnd`: the base name of its
  // executable, or its command name when that cannot be read. `proxyEnd` is the proxy's side as the
  // accepted socket (or the UDP relay socket) sees it, so a listener on a wildcard address passes the
  // address the client actually reached. IPv4-mapped IPv6 addresses are taken for the IPv4 ones.
  // Nothing when the socket or its process cannot be found (gone already, or another user's process
  // that this one may not look into).
  std::optional<std::string> processNameOf(Network network, const SocketEndpoint& client, const SocketEndpoint& proxyEnd);

 private:
  std::size_t cacheSize_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::string> names_;  // by socket inode
  std::deque<uint64_t> order_;                       // oldest first, for eviction
};

}  // namespace proxy
