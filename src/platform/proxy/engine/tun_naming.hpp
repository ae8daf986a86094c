// What a captured TCP connection is for, beyond the address it was sent to: a fake address stands for the
// name the DNS service gave it, and with sniffing on, a connection to a real address is named by the
// server name of its TLS ClientHello or the Host header of its HTTP request, read from its first bytes.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/proxy/protocol/destination.hpp"

namespace proxy {

struct EngineContext;

struct CapturedDestination {
  Destination route;  // what the router is asked about: a name, an address, or a sniffed name with its address
  Destination dial;   // what the outbound connects to: the fake address's name, or the address itself
  std::vector<uint8_t> firstBytes;  // read while sniffing; they go to the destination first
};

// The destination of a connection the program sent to `address`:`port`; nothing when the address is a
// fake one that no name holds (its mapping was recycled, or made before a restart that lost it). With
// `sniff`, waits a moment for the client's first bytes when the address is a real one.
boost::asio::awaitable<std::optional<CapturedDestination>> nameCaptured(EngineContext& context,
                                                                        boost::asio::ip::tcp::socket& client,
                                                                        const Destination& sent, bool sniff);

}  // namespace proxy
