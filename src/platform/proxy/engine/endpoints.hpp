// Conversions between destinations and Asio endpoints, shared by the UDP paths and the SOCKS pieces.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

// Opens `socket` for `protocol` and marks it with `mark` (SO_MARK, when not 0), so that the routing of
// TUN capture lets the engine's own traffic out instead of taking it back in. An error leaves the
// socket closed.
template <class Socket, class Protocol>
boost::system::error_code openMarked(Socket& socket, const Protocol& protocol, uint32_t mark) {
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (ec || mark == 0) return ec;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    ec.assign(errno, boost::system::system_category());
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

// Largest datagram relayed.
inline constexpr std::size_t MaxDatagram = 65535;

inline boost::asio::ip::address asioAddress(const base::IpAddress& ip) {
  if (ip.is4()) return boost::asio::ip::address_v4(ip.v4Value());
  boost::asio::ip::address_v6::bytes_type bytes;
  for (size_t i = 0; i < 16; ++i) bytes[i] = ip.bytes()[i];
  return boost::asio::ip::address_v6(bytes);
}

inline base::IpAddress ipOf(const boost::asio::ip::address& a) {
  if (a.is_v4()) return base::IpAddress::v4(a.to_v4().to_uint());
  const auto b = a.to_v6().to_bytes();
  std::array<uint8_t, 16> bytes;
  for (size_t i = 0; i < 16; ++i) bytes[i] = b[i];
  return base::IpAddress::v6(bytes).unmapped();
}

inline boost::asio::ip::udp::endpoint udpEndpoint(const base::IpAddress& ip, uint16_t port) {
  return {asioAddress(ip), port};
}

inline boost::asio::ip::tcp::endpoint tcpEndpoint(const base::IpAddress& ip, uint16_t port) {
  return {asioAddress(ip), port};
}

template <class Endpoint>
Destination destinationOf(const Endpoint& e) {
  return {"", ipOf(e.address()), e.port()};
}

}  // namespace proxy
