#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// The DNS-over-HTTPS client of the "https" DNS servers: queries POSTed as application/dns-message over
// HTTP/1.1 and TLS to a server given by its IP address, whose certificate must name that address and
// chain to a trusted CA (SSL_CERT_FILE and SSL_CERT_DIR when set, the system's store otherwise). Its
// sockets go out directly, carrying the engine's mark, so that TUN capture does not take them back
// in. Connections are kept open and reused; a few queries run at once, each on a connection of its
// own, and further ones wait for a connection to come free. Every step has a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace proxy {

struct DohServer {
  base::IpAddress address;
  uint16_t port = 443;
  std::string path = "/dns-query";
};

class DohClient {
 public:
  // Connections open at once, idle ones included.
  static constexpr std::size_t MaxConnections = 4;

  // Loads the trusted CAs. Throws base::Error.
  DohClient(boost::asio::io_context& io, DohServer server, uint32_t mark,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~DohClient();
  DohClient(const DohClient&) = delete;
  DohClient& operator=(const DohClient&) = delete;

  // Sends `query` (a whole DNS message) and returns the server's reply as it came. A reused connection
  // that the server has closed meanwhile is replaced once. Throws base::Error naming what failed: the
  // connection, the certificate, a step that ran out of time, an HTTP status other than 200 or a reply
  // that is not a DNS message.
  boost::asio::awaitable<std::vector<uint8_t>> exchange(std::vector<uint8_t> query);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the exchanges still running when this goes
};

}  // namespace proxy
