// State reading through the WireGuard configuration client, with a UAPI fallback for the status line,
// and interface removal.
#include "tarnwick/tunnel/wg_stat.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "tarnwick/domain/errors.hpp"

namespace tunnel {
namespace {

constexpr std::size_t MaxUapiLine = 64 * 1024;

// A connected Unix stream socket, closed on every path.
class UnixConnection {
 public:
  explicit UnixConnection(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw base::systemError(ENAMETOOLONG, "connect " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw base::systemError(errno, "socket");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int saved = errno;
      ::close(fd_);
      throw base::systemError(saved, "connect " + path);
    }
  }
  ~UnixConnection() { ::close(fd_); }
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::chrono::system_clock::time_point unixTime(std::int64_t seconds, std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

Age ageSince(std::chrono::system_clock::time_point then) {
  return std::chrono::duration_cast<Age>(std::chrono::system_clock::now() - then);
}

}  // namespace

StatResult WireGuardStat::Stat(const std::string& interfaceName) const {
  std::unique_ptr<netlink::WgClient> client;
  try {
    client = netlink::WgClient::open();
  } catch (const std::exception&) {
    return uapiStatAt(netlink::uapiSocketPath(interfaceName));
  }
  const netlink::WgDeviceState device = client->device(interfaceName);
  StatResult out;
  out.peers = static_cast<int>(device.peers.size());
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto& peer : device.peers) {
    if (peer.lastHandshakeSeconds == 0 && peer.lastHandshakeNanoseconds == 0) continue;
    const auto when = unixTime(peer.lastHandshakeSeconds, peer.lastHandshakeNanoseconds);
    if (!newest || when > *newest) newest = when;
  }
  if (newest) out.newest = ageSince(*newest);
  return out;
}

StatResult uapiStatAt(const std::string& socketPath) {
  std::unique_ptr<UnixConnection> connection;
  try {
    connection = std::make_unique<UnixConnection>(socketPath);
  } catch (const std::exception&) {
    throw base::wrapError("cannot read WireGuard state: neither the configuration client nor the UAPI socket is available",
                          std::current_exception());
  }
  static constexpr std::string_view query = "get=1\n\n";
  for (std::string_view rest = query; !rest.empty();) {
    const ssize_t n = ::send(connection->fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::wrapError("query UAPI " + socketPath, std::make_exception_ptr(base::systemError(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  StatResult out;
  std::int64_t newestSecond = 0;
  std::string pending;
  char buffer[4096];
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(connection->fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::wrapError("read UAPI " + socketPath, std::make_exception_ptr(base::systemError(errno)));
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (line.empty()) {
        done = true;
        break;
      }
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "errno" && value != "0") {
        throw base::Error("UAPI " + socketPath + ": errno " + std::string(value));
      } else if (key == "public_key") {
        ++out.peers;
      } else if (key == "last_handshake_time_sec") {
        std::int64_t second = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), second);
        if (ec == std::errc() && ptr == value.data() + value.size() && second > newestSecond) newestSecond = second;
      }
    }
    pending.erase(0, start);
    if (pending.size() > MaxUapiLine) {
      throw base::wrapError("read UAPI " + socketPath, std::make_exception_ptr(base::Error("line too long")));
    }
  }
  if (newestSecond != 0) out.newest = ageSince(unixTime(newestSecond, 0));
  return out;
}

std::map<std::string, std::chrono::system_clock::time_point> peerHandshakes(const Applier& applier) {
  const auto* wireguard = dynamic_cast<const WireGuardApplier*>(&applier);
  if (wireguard == nullptr) throw base::Error("no tunnel device");
  const netlink::WgDeviceState device = netlink::WgClient::open()->device(wireguard->Device);
  std::map<std::string, std::chrono::system_clock::time_point> out;
  for (const auto& peer : device.peers) {
    if (peer.lastHandshakeSeconds == 0 && peer.lastHandshakeNanoseconds == 0) continue;
    out[base::base64Encode(peer.publicKey)] =
        unixTime(peer.lastHandshakeSeconds, peer.lastHandshakeNanoseconds);
  }
  return out;
}

std::optional<std::uint64_t> rxPackets(const std::string& interfaceName) {
  if (interfaceName.find('/') != std::string::npos || interfaceName == "." || interfaceName == "..") return std::nullopt;
  std::string text;
  try {
    text = base::readFile("/sys/class/net/" + interfaceName + "/statistics/rx_packets");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view view = text;
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || ec != std::errc() || ptr != view.data() + view.size()) return std::nullopt;
  return value;
}

void removeWGInterface(const std::string& interfaceName) {
  std::optional<netlink::Link> link;
  try {
    netlink::RtNetlink rt;
    link = rt.linkByName(interfaceName);
    if (!link) return;
    rt.deleteLink(link->index);
  } catch (const std::exception& e) {
    // The daemon removes the interface as it stops, which may happen between the lookup and the
    // delete: an interface that is gone by then is what was asked for.
    if (link && base::chainHasErrno(std::current_exception(), ENODEV)) return;
    if (!link) throw domain::New(domain::CodePlatform, "look up " + interfaceName + ": " + e.what());
    if (::geteuid() != 0) {
      throw domain::New(domain::CodePermission, "removing " + interfaceName + " needs root")
          .WithHint("re-run as `sudo tarnwick disconnect`");
    }
    throw domain::New(domain::CodePlatform, "remove " + interfaceName + ": " + e.what());
  }
}

}  // namespace tunnel
