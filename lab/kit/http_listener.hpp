// Serves HTTP/1.1 on a listening socket with an Asio io_context: every connection gets its own
// coroutine, so a slow answer on one connection never holds up the others. The connection code is
// generic over the stream type: Unix sockets, TCP, and TLS over TCP. Peers that stall are dropped,
// and one TCP client address may hold only so many connections, so that idle or half-sent
// connections cannot use up the server. On a loopback address, which every local client shares, a
// new connection over the cap takes the place of the one that has waited longest for a request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "kit/http_types.hpp"

namespace boost::asio {
class io_context;
}

namespace lab {

// Called on the io_context's thread for every complete request.
using HttpHandler = std::function<HttpReply(const HttpRequest& request)>;

// Request bodies above this size are refused with 413, unless a listener's limits say otherwise.
inline constexpr std::size_t MaxRequestBody = 4 * 1024 * 1024;

// How long each stage of a connection may take before the server closes it, how many connections
// one TCP client address may hold at once (the one over the cap is closed on accept, or on a
// loopback address takes the place of the connection that has waited longest for a request), and
// how large a request body may be. Handlers and the delays that faults ask for are not timed.
struct ConnectionLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // the TLS handshake
  std::chrono::milliseconds header{std::chrono::seconds(10)};     // a request's header
  std::chrono::milliseconds body{std::chrono::seconds(30)};       // a request's body; writing the answer
  std::chrono::milliseconds idle{std::chrono::seconds(30)};       // a kept-alive connection between requests
  std::size_t perClient = 32;
  std::size_t bodySize = MaxRequestBody;  // larger request bodies are refused with 413
};

// Listens on a Unix stream socket at path: creates the parent directories, replaces a stale socket
// file (any other kind of file there is an error), gives the socket the permission bits mode, and
// starts accepting on io. Throws std::system_error when the socket cannot be set up. Unix peers get
// the timeouts of limits; the per-client cap is for TCP.
void listenUnix(boost::asio::io_context& io, const std::string& path, mode_t mode, const ConnectionLimits& limits,
                HttpHandler handler);

// A server certificate (followed by any intermediates) and its private key, both PEM.
struct TlsIdentity {
  std::string certificateChainPem;
  std::string privateKeyPem;
};

// Listens on TCP at host (an IP address literal) and port (0: an ephemeral port), speaking TLS with
// `tls` when given and plain HTTP otherwise, and starts accepting on io. Returns the bound port.
// Throws when the address, the socket or the TLS identity cannot be set up.
unsigned short listenTcp(boost::asio::io_context& io, const std::string& host, unsigned short port,
                         const std::optional<TlsIdentity>& tls, const ConnectionLimits& limits, HttpHandler handler);

}  // namespace lab
