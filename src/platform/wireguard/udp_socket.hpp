// What both UDP transports share: the listening IPv4 socket with large buffers, and an endpoint as a
// socket address.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/wireguard/endpoint.hpp"

namespace wireguard {

struct UdpSocket {
  int fd = -1;
  uint16_t port = 0;  // the port actually bound
};

// A UDP socket on all IPv4 addresses and `port` (0 lets the system choose). Throws std::system_error
// "listen udp4 0.0.0.0:<port>: ...".
UdpSocket openUdpSocket(uint16_t port);

// Fills `storage` with the endpoint's address; returns its length, or 0 for an endpoint without address.
socklen_t endpointAddress(const plainEndpoint& endpoint, sockaddr_storage& storage);

}  // namespace wireguard
