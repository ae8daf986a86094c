// Interface keys are accepted only before the first public_key line; after it every key belongs to the
// selected peer. Values are checked strictly: exact hex keys, plain decimal numbers, "true" flags.
#include "platform/wireguard/uapi.hpp"

#include <cerrno>
#include <charconv>

#include "platform/base/error.hpp"

namespace wireguard::uapi {


namespace {

template <class T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

class Parser {
 public:
  ParsedSet result;

  bool line(std::string_view key, std::string_view value) {
    if (!inPeer_ && key != "public_key") return interfaceKey(key, value);
    if (key == "public_key") {
      SelectPeer op;
      if (!parseHexKey(value, op.key.data())) return fail("invalid public_key");
      inPeer_ = true;
      return add(op);
    }
    return peerKey(key, value);
  }

  bool fail(const std::string& message, int error = EINVAL) {
    result.error = error;
    result.message = message;
    return false;
  }

 private:
  template <class Op>
  bool add(Op op) {
    result.operations.emplace_back(std::move(op));
    return true;
  }

  bool flag(std::string_view key, std::string_view value) {
    if (value == "true") return true;
    return fail("invalid value for " + std::string(key) + ": must be true");
  }

  bool interfaceKey(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      SetPrivateKey op;
      if (!parseHexKey(value, op.key.data())) return fail("invalid private_key");
      return add(op);
    }
    if (key == "listen_port") {
      uint16_t port = 0;
      if (!parseDecimal(value, port)) return fail("invalid listen_port");
      return add(SetListenPort{port});
    }
    if (key == "fwmark") {
      uint32_t mark = 0;
      if (!parseDecimal(value, mark)) return fail("invalid fwmark");
      return add(SetFwmark{mark});
    }
    if (key == "replace_peers") return flag(key, value) && add(ReplacePeers{});
    return fail("invalid UAPI device key: " + std::string(key));
  }

  bool peerKey(std::string_view key, std::string_view value) {
    if (key == "update_only") return flag(key, value) && add(UpdateOnly{});
    if (key == "remove") return flag(key, value) && add(RemovePeer{});
    if (key == "preshared_key") {
      SetPresharedKey op;
      if (!parseHexKey(value, op.key.data())) return fail("invalid preshared_key");
      return add(op);
    }
    if (key == "endpoint") {
      const auto endpoint = parseEndpoint(value);
      if (!endpoint) return fail("invalid endpoint: " + std::string(value));
      return add(SetEndpoint{*endpoint});
    }
    if (key == "persistent_keepalive_interval") {
      uint16_t seconds = 0;
      if (!parseDecimal(value, seconds)) return fail("invalid persistent_keepalive_interval");
      return add(SetPersistentKeepalive{seconds});
    }
    if (key == "replace_allowed_ips") return flag(key, value) && add(ReplaceAllowedIps{});
    if (key == "allowed_ip") {
      const bool removing = !value.empty() && value.front() == '-';
      base::IpPrefix prefix;
      try {
        // An IPv4-mapped address stays IPv6 here, as in the peers this device talks to: it matches
        // IPv6 packets only.
        prefix = base::parseIpPrefix(removing ? value.substr(1) : value).masked();
      } catch (const base::Error& e) {
        return fail("invalid allowed_ip: " + std::string(value) + ": " + e.what());
      }
      if (removing) return add(RemoveAllowedIp{prefix});
      return add(AddAllowedIp{prefix});
    }
    if (key == "protocol_version") {
      if (value != "1") return fail("invalid protocol_version: " + std::string(value));
      return true;
    }
    return fail("invalid UAPI peer key: " + std::string(key));
  }

  bool inPeer_ = false;
};

}  // namespace

ParsedSet parseSet(std::string_view text) {
  Parser parser;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      parser.fail("line without '='", EPROTO);
      break;
    }
    if (!parser.line(line.substr(0, equals), line.substr(equals + 1))) break;
  }
  return std::move(parser.result);
}

}  // namespace wireguard::uapi
