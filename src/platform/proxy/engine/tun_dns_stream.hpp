// DNS over TCP to port 53 of any address, answered by the engine's DNS service while TUN capture hijacks
// DNS: each message comes and goes with two length bytes in front, several on one connection.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace proxy {

struct EngineContext;

inline constexpr uint16_t DnsPort = 53;

// Answers the client's queries until it closes, stays silent for the handshake time, or sends something
// that is not a DNS query.
boost::asio::awaitable<void> serveDnsStream(EngineContext& context, boost::asio::ip::tcp::socket& client);

}  // namespace proxy
