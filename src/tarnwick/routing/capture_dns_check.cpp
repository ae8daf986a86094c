// The "capture dns" check: one UDP query to the TUN interface's peer address, its answer read by the
// DNS codec that the engine's DNS service uses.
#include "tarnwick/routing/capture_dns_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>

#include "platform/proxy/dns/dns_message.hpp"
#include "tarnwick/routing/engine_config.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace routing {
namespace {

namespace apb = tarnwick::agent::v1;

// Sends one DNS query over a connected UDP socket and turns the response code, or its absence,
// into a check. captureDnsCheck makes up a query ID and a name, sends the query, and hands the
// descriptor and the ID to awaitResponse, which filters what arrives until a matching reply parses
// or the time is up. The ID is the link between the two halves: the value put into the query must
// be the one waited for. The timeout bounds the whole wait, not each read.
constexpr auto DnsCheckTimeout = std::chrono::milliseconds(2500);
constexpr uint16_t DnsPort = 53;

apb::Check check(apb::CheckStatus status, const std::string& detail, const std::string& hint = "") {
  apb::Check c;
  c.set_name("capture dns");
  c.set_status(status);
  c.set_detail(detail);
  c.set_hint(hint);
  return c;
}

// A UDP socket closed when it goes.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The code of the response to query `id` read from `fd` within the deadline; nothing when none came.
// Datagrams that are not a response to it are passed over.
std::optional<proxy::DnsRcode> awaitResponse(int fd, uint16_t id) {
  // Fixed once, on a clock that does not jump with the wall time, so stray datagrams and
  // interrupted calls cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + DnsCheckTimeout;
  std::array<uint8_t, proxy::MaxDnsMessage> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.9 ms left the count is 0 and the wait ends; poll
    // therefore never gets a negative timeout, which would block for good.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // Readiness from poll does not guarantee a datagram, so an interrupted or empty read goes
      // back to waiting for the time left.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    const std::span<const uint8_t> message(buffer.data(), static_cast<std::size_t>(n));
    // The ID is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. The size test
    // comes first because a UDP datagram may be empty.
    if (message.size() < 2 || ((message[0] << 8) | message[1]) != id) continue;
    // A message with the right ID that does not parse as a reply is skipped too, and the loop goes
    // on.
    if (const auto reply = proxy::parseDnsReply(message, proxy::DnsTypeA)) return reply->rcode;
  }
}

}  // namespace

apb::Check captureDnsCheck(const std::string& stateDir) {
  std::random_device random;
  const auto id = static_cast<uint16_t>(random());
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "tarnwick-doctor-";
  // Eight hex digits give names such as "tarnwick-doctor-3fa90c1e.localhost".
  for (int i = 0; i < 8; ++i) name.push_back(digits[random() % 16]);
  name += ".localhost";
  const std::string target = std::string(TunPeerAddress) + ":" + std::to_string(DnsPort);
  const std::string logHint = "recent errors are in " + stateDir + "/" + tunnel::ConnectLogName;

  const auto query = proxy::buildDnsQuery(id, name, proxy::DnsTypeA);
  Socket socket;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(DnsPort);
  ::inet_pton(AF_INET, TunPeerAddress, &peer.sin_addr);
  // The order matters: each step runs only if the one before it succeeded, so an absent query is
  // never dereferenced. Connecting a UDP socket sends nothing, but it makes the kernel deliver
  // only datagrams from this peer.
  if (!query || socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
      ::send(socket.fd, query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) {
    return check(apb::CHECK_STATUS_FAIL, "cannot send a DNS query to " + target + ": " + std::strerror(errno), logHint);
  }
  const auto rcode = awaitResponse(socket.fd, id);
  if (!rcode) {
    return check(apb::CHECK_STATUS_FAIL, "no answer to a DNS query sent to " + target,
                 "the engine answers DNS to every captured address itself; " + logHint);
  }
  switch (*rcode) {
    case proxy::DnsRcode::NoError:
    // The made-up name need not exist; a statement that it does not is still an answer.
    case proxy::DnsRcode::NxDomain:
      return check(apb::CHECK_STATUS_OK, "a name asked of " + target + " is answered through DNS over HTTPS");
    case proxy::DnsRcode::ServFail:
      return check(apb::CHECK_STATUS_FAIL, "the DNS-over-HTTPS server did not answer a name asked of " + target,
                   "direct lookups go to the server TARNWICK_DOH_SERVER names (default " + std::string(BuiltinDoHResolver) +
                       "), as the daemon was started; its certificate must be trusted (SSL_CERT_FILE); " + logHint);
    default:
      return check(apb::CHECK_STATUS_FAIL,
                   "a name asked of " + target + " got DNS response code " + std::to_string(static_cast<int>(*rcode)),
                   logHint);
  }
}

}  // namespace routing
