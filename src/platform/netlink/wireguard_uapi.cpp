// Values are checked strictly (exact hex keys, plain decimals) and an error names the key, never the
// value, which may be a key. An errno line may carry the error as a negative number; either sign means
// the same error.
#include "platform/netlink/wireguard_uapi.hpp"

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/base/key_bytes.hpp"

namespace netlink {

namespace {

[[noreturn]] void throwBadLine(std::string_view key) {
  throw base::systemError(EBADMSG, "UAPI reply: bad \"" + std::string(key) + "\" line");
}

// Accepts a text only if all of it is a number that fits T. from_chars takes no leading space or
// plus sign and reports overflow, and the comparison with `end` refuses trailing characters: for
// uint16_t both "65536" and "80x" throw.
template <class T>
T decimal(std::string_view key, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) throwBadLine(key);
  return value;
}

// Calls `onLine(key, value)` for each line before the blank line (or the end); returns the errno.
template <class OnLine>
int readReply(std::string_view reply, std::string_view what, OnLine onLine) {
  // Stays empty until an errno line is seen, which tells a reply that reports success (errno=0)
  // from one that was cut short. If there are several errno lines, the last one counts.
  std::optional<int> error;
  for (const UapiLine& line : uapiLines(reply)) {
    if (!line.value) throw base::systemError(EBADMSG, "UAPI reply: a line without \"=\"");
    if (line.key == "errno") {
      const int64_t code = decimal<int64_t>(line.key, *line.value);
      // The range is checked before the sign is dropped, so neither the negation nor the narrowing
      // to int can overflow: -19 becomes 19, while -5000 is refused.
      if (code < -4095 || code > 4095) throwBadLine(line.key);
      error = static_cast<int>(code < 0 ? -code : code);
    } else {
      onLine(line.key, *line.value);
    }
  }
  if (!error) throw base::systemError(EBADMSG, std::string("UAPI reply to ") + std::string(what) + " without an errno line");
  return *error;
}

}  // namespace

std::vector<UapiLine> uapiLines(std::string_view reply) {
  std::vector<UapiLine> lines;
  while (!reply.empty()) {
    const size_t end = reply.find('\n');
    // Without a newline `end` is npos and substr takes all that is left, so an unterminated last
    // line still counts.
    const std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    if (line.empty()) break;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      lines.push_back({line, std::nullopt});
    } else {
      lines.push_back({line.substr(0, equals), line.substr(equals + 1)});
    }
  }
  return lines;
}

std::string uapiSetRequest(const WgDeviceConfig& config) {
  checkConfig(config);
  // Everything except the private key is collected here first, because this string grows as it is
  // filled and may be reallocated many times.
  std::string rest;
  if (config.listenPort) rest += "listen_port=" + std::to_string(*config.listenPort) + "\n";
  if (config.fwmark) rest += "fwmark=" + std::to_string(*config.fwmark) + "\n";
  // The order of lines matters, as the device applies them one after another: this line must come
  // before the first peer, and replace_allowed_ips before that peer's allowed_ip lines, or they
  // would remove what was just added.
  if (config.replacePeers) rest += "replace_peers=true\n";
  for (const WgPeerConfig& peer : config.peers) {
    // Opens a peer: the lines that follow apply to it until the next public_key.
    rest += "public_key=" + base::hexKey(peer.publicKey.data()) + "\n";
    if (peer.replaceAllowedIps) rest += "replace_allowed_ips=true\n";
    for (const base::IpPrefix& prefix : peer.allowedIps) {
      rest += "allowed_ip=" + prefix.toString() + "\n";
    }
    if (peer.endpoint) rest += "endpoint=" + peer.endpoint->toString() + "\n";
    if (peer.persistentKeepalive) rest += "persistent_keepalive_interval=" + std::to_string(*peer.persistentKeepalive) + "\n";
  }
  rest += "\n";

  // The key goes into a string that is sized once, so no reallocation leaves a copy of it behind.
  constexpr std::string_view head = "set=1\nprivate_key=";
  std::string key = base::hexKey(config.privateKey.data());
  std::string text;
  // The lengths are 18 for the head, 64 for the hex key, 1 for its newline and then the rest. A
  // line added below must be counted here too, or the append may reallocate.
  text.reserve(head.size() + key.size() + 1 + rest.size());
  text.append(head).append(key).append("\n").append(rest);
  base::wipeBytes(key.data(), key.size());
  return text;
}

WgDeviceState parseUapiGet(std::string_view reply) {
  WgDeviceState state;
  // Points at the peer being filled, inside state.peers. Growing the vector can move its elements,
  // but the pointer is set anew by the same emplace_back, so it does not go stale.
  WgPeerState* peer = nullptr;
  const int error = readReply(reply, "get", [&](std::string_view key, std::string_view value) {
    if (key == "private_key") {
      if (!base::parseHexKey(value, state.privateKey.data())) throwBadLine(key);
      state.hasPrivateKey = true;
    } else if (key == "listen_port") {
      state.listenPort = decimal<uint16_t>(key, value);
    } else if (key == "public_key") {
      peer = &state.peers.emplace_back();
      if (!base::parseHexKey(value, peer->publicKey.data())) throwBadLine(key);
    } else if (key == "endpoint" || key == "last_handshake_time_sec" || key == "last_handshake_time_nsec" ||
               key == "rx_bytes" || key == "tx_bytes" || key == "persistent_keepalive_interval" || key == "allowed_ip") {
      // A peer's value before any public_key line has no peer to go to, and the pointer is still
      // null.
      if (peer == nullptr) throwBadLine(key);
      if (key == "endpoint") {
        peer->endpoint = std::string(value);
      } else if (key == "last_handshake_time_sec") {
        peer->lastHandshakeSeconds = decimal<int64_t>(key, value);
      } else if (key == "last_handshake_time_nsec") {
        peer->lastHandshakeNanoseconds = decimal<int64_t>(key, value);
      } else if (key == "rx_bytes") {
        peer->rxBytes = decimal<uint64_t>(key, value);
      } else if (key == "tx_bytes") {
        peer->txBytes = decimal<uint64_t>(key, value);
      } else if (key == "persistent_keepalive_interval") {
        peer->persistentKeepalive = decimal<uint32_t>(key, value);
      } else {
        // The parser's own error is replaced so that the caller gets EBADMSG and a text that names
        // the key only.
        try {
          peer->allowedIps.push_back(base::parseIpPrefix(value));
        } catch (const base::Error&) {
          throwBadLine(key);
        }
      }
    }
  });
  // Checked after the whole reply is read, so a malformed line is reported as EBADMSG even when
  // the reply also carries an errno. On a throw the partly filled state is dropped.
  if (error != 0) throw base::systemError(error);
  return state;
}

void checkUapiSetReply(std::string_view reply) {
  // The other lines are ignored, though one without "=" still makes readReply throw.
  const int error = readReply(reply, "set", [](std::string_view, std::string_view) {});
  if (error != 0) throw base::systemError(error);
}

}  // namespace netlink
