// State reading through the WireGuard configuration client, with a UAPI fallback for the status line.
#include "tarnwick/tunnel/wg_stat.hpp"

#include <charconv>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/interface_name.hpp"
#include "platform/base/key_bytes.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "platform/netlink/wireguard_uapi.hpp"

namespace tunnel {
namespace {

// Reads peer counts, handshake times and received packets of a tunnel interface. Stat asks the
// configuration client and turns to the UAPI socket if that client cannot be opened; both paths
// reduce the peers to a count and the age of the newest handshake. peerHandshakes keeps one time
// per peer for the dead-path rule and has no such fallback. Handshakes arrive as Unix times, with
// zero standing for none yet.
std::chrono::system_clock::time_point unixTime(std::int64_t seconds, std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// Uses the system clock because handshake times are Unix times, which a steady clock could not be
// compared with.
Age ageSince(std::chrono::system_clock::time_point then) {
  return std::chrono::duration_cast<Age>(std::chrono::system_clock::now() - then);
}

}  // namespace

StatResult WireGuardStat::Stat(const std::string& interfaceName) const {
  std::unique_ptr<netlink::WgClient> client;
  try {
    client = netlink::WgClient::open();
  } catch (const std::exception&) {
    // Only a failure to open the client leads here; an error while reading the device goes to the
    // caller.
    return uapiStatAt(netlink::uapiSocketPath(interfaceName));
  }
  const netlink::WgDeviceState device = client->device(interfaceName);
  StatResult out;
  out.peers = static_cast<int>(device.peers.size());
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const auto& peer : device.peers) {
    // A peer without a handshake still counts in out.peers but must not supply a time, or its age
    // would reach back to 1970.
    if (peer.lastHandshakeSeconds == 0 && peer.lastHandshakeNanoseconds == 0) continue;
    const auto when = unixTime(peer.lastHandshakeSeconds, peer.lastHandshakeNanoseconds);
    if (!newest || when > *newest) newest = when;
  }
  if (newest) out.newest = ageSince(*newest);
  return out;
}

StatResult uapiStatAt(const std::string& socketPath) {
  base::UniqueFd connection;
  try {
    connection = netlink::uapiConnect(socketPath);
  } catch (const std::exception&) {
    throw base::wrapError("cannot read WireGuard state: neither the configuration client nor the UAPI socket is available",
                          std::current_exception());
  }
  // The empty line ends the request.
  std::string reply = netlink::uapiExchange(connection, socketPath, "get=1\n\n");
  StatResult out;
  std::int64_t newestSecond = 0;
  std::optional<std::string> failure;
  // Read leniently: only the peer count and the newest handshake matter here.
  for (const netlink::UapiLine& line : netlink::uapiLines(reply)) {
    if (!line.value) continue;
    const std::string_view value = *line.value;
    if (line.key == "errno" && value != "0") {
      // Remembered rather than thrown at once, so that the reply, which can hold the device's
      // private key, is wiped first.
      failure = "UAPI " + socketPath + ": errno " + std::string(value);
      break;
    } else if (line.key == "public_key") {
      // Each peer's section begins with its public key, so counting these lines counts the peers.
      ++out.peers;
    } else if (line.key == "last_handshake_time_sec") {
      std::int64_t second = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), second);
      // Malformed or partly numeric values are ignored, and zero never exceeds the starting value.
      // Only whole seconds are used, enough for an age.
      if (ec == std::errc() && ptr == value.data() + value.size() && second > newestSecond) newestSecond = second;
    }
  }
  base::wipeBytes(reply.data(), reply.size());
  if (failure) throw base::Error(*failure);
  if (newestSecond != 0) out.newest = ageSince(unixTime(newestSecond, 0));
  return out;
}

std::map<std::string, std::chrono::system_clock::time_point> peerHandshakes(const Applier& applier) {
  const auto* wireguard = dynamic_cast<const WireGuardApplier*>(&applier);
  // Other appliers have no WireGuard device to ask. The loop logs this error and skips rotation
  // for that cycle.
  if (wireguard == nullptr) throw base::Error("no tunnel device");
  const netlink::WgDeviceState device = netlink::WgClient::open()->device(wireguard->Device);
  std::map<std::string, std::chrono::system_clock::time_point> out;
  for (const auto& peer : device.peers) {
    // Peers without a handshake are left out, so the loop measures their silence from its own
    // anchor.
    if (peer.lastHandshakeSeconds == 0 && peer.lastHandshakeNanoseconds == 0) continue;
    // Encoded like WGPeer::PublicKey, because the loop looks peers up by that text.
    out[base::base64Encode(peer.publicKey)] =
        unixTime(peer.lastHandshakeSeconds, peer.lastHandshakeNanoseconds);
  }
  return out;
}

std::optional<std::uint64_t> rxPackets(const std::string& interfaceName) {
  // The name becomes part of a file path, so it is checked before use.
  if (!base::isInterfaceName(interfaceName)) return std::nullopt;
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
  // The trimmed text must be one complete number: "1234" gives 1234, while an empty, partly
  // numeric or overflowing value gives nullopt, which stays distinct from a real count of 0.
  if (view.empty() || ec != std::errc() || ptr != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace tunnel
