// Messages follow the attribute layout of the kernel's WireGuard UAPI header; every nest carries
// NLA_F_NESTED, and the entries of a list (peers, allowed IPs) are nests of type 0. A configuration
// is packed greedily: as many peers, and as many allowed IPs of a peer, as fit, the rest following in
// further messages that the kernel appends to what the earlier ones set.
#include "platform/netlink/wireguard_genl.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/interface_name.hpp"
#include "platform/base/key_bytes.hpp"
#include "platform/netlink/attributes.hpp"

namespace netlink {

namespace {

// One message under construction in a fixed buffer; the appenders report whether the item fitted.
class MessageBuilder {
 public:
  // The buffer gets its full size here and is not resized afterwards, because header_ points into
  // it: a reallocation would leave that pointer dangling and an unwiped copy of the contents
  // behind. Copying is deleted for the same reason.
  MessageBuilder(uint16_t type, uint16_t flags, uint8_t command, uint8_t version) : buffer_(WgMaxMessageSize) {
    // The netlink header takes 16 bytes and the generic one 4, so nlmsg_len stands at 20 before
    // the first attribute. Each appender finds its place from nlmsg_len.
    header_ = mnl_nlmsg_put_header(buffer_.data());
    header_->nlmsg_type = type;
    header_->nlmsg_flags = flags;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header_, sizeof(genlmsghdr)));
    genl->cmd = command;
    genl->version = version;
  }
  // Wipes the whole buffer rather than the first nlmsg_len bytes, since a cancelled nest can leave
  // written bytes beyond the message's end. The copies returned by bytes() are the caller's to
  // wipe.
  ~MessageBuilder() { base::wipeBytes(buffer_.data(), buffer_.size()); }
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // An attribute takes a 4-byte header plus its data padded to a multiple of 4: a 32-byte key
  // needs 36 bytes, a single byte needs 8. When that does not fit, libmnl writes nothing and the
  // message stays as it was.
  bool put(uint16_t type, size_t length, const void* data) {
    return mnl_attr_put_check(header_, buffer_.size(), type, length, data);
  }
  bool putU8(uint16_t type, uint8_t value) { return put(type, sizeof value, &value); }
  bool putU16(uint16_t type, uint16_t value) { return put(type, sizeof value, &value); }
  bool putU32(uint16_t type, uint32_t value) { return put(type, sizeof value, &value); }
  bool putString(uint16_t type, const std::string& text) {
    return mnl_attr_put_strz_check(header_, buffer_.size(), type, text.c_str());
  }
  // Null when not even the nest's 4-byte header fits. The nest's length is filled in by endNest,
  // so each nest opened must be ended or cancelled before bytes() is called.
  nlattr* beginNest(uint16_t type) { return mnl_attr_nest_start_check(header_, buffer_.size(), type); }
  void endNest(nlattr* nest) { mnl_attr_nest_end(header_, nest); }
  // Drops the nest and everything after it.
  void cancelNest(nlattr* nest) { mnl_attr_nest_cancel(header_, nest); }

  std::vector<uint8_t> bytes() const { return {buffer_.begin(), buffer_.begin() + header_->nlmsg_len}; }

 private:
  std::vector<uint8_t> buffer_;
  nlmsghdr* header_;
};

// IFNAMSIZ (16) counts the terminating zero byte, so a refused name of 16 characters or more is
// reported as too long and a shorter one as invalid.
void checkName(const std::string& name) {
  if (!base::isInterfaceName(name)) {
    throw base::systemError(name.size() >= IFNAMSIZ ? ENAMETOOLONG : EINVAL, "interface name " + base::goQuote(name));
  }
}

// An address that is not IPv4 is written as IPv6 without a further test, which relies on
// checkConfig having refused an endpoint without an address. Ports go out in network byte order,
// and the zeroed structures leave the IPv6 flow info and scope id at 0.
bool putEndpoint(MessageBuilder& message, const WgEndpoint& endpoint) {
  if (endpoint.address.is4()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address.bytes().data(), 4);
    return message.put(WGPEER_A_ENDPOINT, sizeof address, &address);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(endpoint.port);
  std::memcpy(&address.sin6_addr, endpoint.address.bytes().data(), 16);
  return message.put(WGPEER_A_ENDPOINT, sizeof address, &address);
}

// The settings that go only with the first part of a peer.
bool putPeerSettings(MessageBuilder& message, const WgPeerConfig& peer) {
  // False means that a setting did not fit. Settings written before it are still in the message
  // then, so the caller has to cancel the whole peer entry.
  if (peer.replaceAllowedIps && !message.putU32(WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS)) return false;
  if (peer.endpoint && !putEndpoint(message, *peer.endpoint)) return false;
  // The cast loses nothing because checkConfig limits the value to 65535. A present 0 is sent, as
  // it turns keepalive off; an absent value leaves the attribute out.
  if (peer.persistentKeepalive &&
      !message.putU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, static_cast<uint16_t>(*peer.persistentKeepalive))) {
    return false;
  }
  return true;
}

// Writes the entry whole or not at all. With its nest header an IPv4 entry takes 4 + 8 + 8 + 8 =
// 28 bytes and an IPv6 one 4 + 8 + 20 + 8 = 40.
bool putAllowedIp(MessageBuilder& message, const base::IpPrefix& prefix) {
  nlattr* entry = message.beginNest(0);
  if (entry == nullptr) return false;
  const bool fitted = message.putU16(WGALLOWEDIP_A_FAMILY, prefix.address.is4() ? AF_INET : AF_INET6) &&
                      message.put(WGALLOWEDIP_A_IPADDR, prefix.address.is4() ? 4 : 16, prefix.address.bytes().data()) &&
                      message.putU8(WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(prefix.bits));
  if (!fitted) {
    message.cancelNest(entry);
    return false;
  }
  message.endNest(entry);
  return true;
}

// Where the packing of the peers stands: the peer being written, how many of its allowed IPs are
// already written, and whether its first part (with its settings) went out already.
struct PeerCursor {
  // The cursor outlives each message: encodeSetDevice keeps it across its loop, so the next
  // message resumes at the same allowed IP.
  size_t peer = 0;
  size_t allowedIp = 0;
  bool started = false;
};

// None leaves the message without this peer, Partial means that allowed IPs remain for the next
// message, and Complete lets the caller move on to the next peer.
enum class PeerPart { None, Partial, Complete };

// Writes as much of the cursor's peer as fits and advances the cursor past it.
PeerPart putPeerPart(MessageBuilder& message, const WgPeerConfig& peer, PeerCursor& cursor) {
  nlattr* entry = message.beginNest(0);
  if (entry == nullptr) return PeerPart::None;
  // The public key is repeated in each part because the kernel finds the peer by it. The settings
  // must not be repeated: a second WGPEER_F_REPLACE_ALLOWEDIPS would remove the allowed IPs that
  // the earlier parts added.
  if (!message.put(WGPEER_A_PUBLIC_KEY, peer.publicKey.size(), peer.publicKey.data()) ||
      (!cursor.started && !putPeerSettings(message, peer))) {
    message.cancelNest(entry);
    return PeerPart::None;
  }
  // A first part is worth sending even without allowed IPs, since it carries the peer's settings.
  // A continuation counts only if it adds at least one allowed IP.
  bool progress = !cursor.started;
  if (cursor.allowedIp < peer.allowedIps.size()) {
    // When no room is left for the list, a first part still goes out with its settings alone, and
    // the allowed IPs start in the next message.
    if (nlattr* list = message.beginNest(WGPEER_A_ALLOWEDIPS)) {
      const size_t before = cursor.allowedIp;
      while (cursor.allowedIp < peer.allowedIps.size() && putAllowedIp(message, peer.allowedIps[cursor.allowedIp])) {
        ++cursor.allowedIp;
      }
      if (cursor.allowedIp == before) {
        message.cancelNest(list);
      } else {
        message.endNest(list);
        progress = true;
      }
    }
  }
  if (!progress) {
    message.cancelNest(entry);
    return PeerPart::None;
  }
  message.endNest(entry);
  // Set only once the entry is kept. After a None the cursor is unchanged, so a first part that
  // did not fit is written again in full, settings included, in the next message.
  cursor.started = true;
  // A peer without allowed IPs is complete at once, as 0 == 0.
  return cursor.allowedIp == peer.allowedIps.size() ? PeerPart::Complete : PeerPart::Partial;
}

// Reads the family first, as it decides how long the payload must be. The structures are copied
// out with memcpy because netlink attributes are only aligned to 4 bytes. An unknown family gives
// an empty text, which peerFrom takes as no endpoint.
std::string endpointText(const void* data, size_t length) {
  sa_family_t family;
  if (length < sizeof family) throwMalformed("endpoint too short");
  std::memcpy(&family, data, sizeof family);
  if (family == AF_INET) {
    if (length < sizeof(sockaddr_in)) throwMalformed("endpoint too short");
    sockaddr_in address;
    std::memcpy(&address, data, sizeof address);
    return WgEndpoint{base::IpAddress::v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)}.toString();
  }
  if (family == AF_INET6) {
    if (length < sizeof(sockaddr_in6)) throwMalformed("endpoint too short");
    sockaddr_in6 address;
    std::memcpy(&address, data, sizeof address);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
    const WgEndpoint endpoint{base::IpAddress::v6(bytes), ntohs(address.sin6_port)};
    // Scope 0 gives the plain form; scope 2 gives, for example, "[fe80::1%2]:51820".
    if (address.sin6_scope_id == 0) return endpoint.toString();
    // A link-local peer: the interface the kernel reaches it through, by number.
    return '[' + endpoint.address.toString() + "%" + std::to_string(address.sin6_scope_id) + "]:" +
           std::to_string(endpoint.port);
  }
  return "";
}

// Collects the three attributes before interpreting them, so their order does not matter: the
// address can only be read once the family is known. The pointer refers into the message, which
// must outlive this call.
base::IpPrefix allowedIpFrom(const nlattr& entry) {
  std::optional<uint16_t> family;
  const nlattr* address = nullptr;
  std::optional<uint8_t> bits;
  for (const nlattr& attribute : Attributes::in(entry)) {
    switch (typeOf(attribute)) {
      case WGALLOWEDIP_A_FAMILY:
        family = fixedValue<uint16_t>(attribute);
        break;
      case WGALLOWEDIP_A_IPADDR:
        address = &attribute;
        break;
      case WGALLOWEDIP_A_CIDR_MASK:
        bits = fixedValue<uint8_t>(attribute);
        break;
      default:
        break;
    }
  }
  if (!family || address == nullptr || !bits) throwMalformed("allowed IP incomplete");
  const std::optional<base::IpAddress> ip = addressValue(*family, *address);
  if (!ip || *bits > ip->bitLength()) throwMalformed("allowed IP invalid");
  return base::IpPrefix{*ip, *bits};
}

WgPeerState peerFrom(const nlattr& entry) {
  WgPeerState peer;
  // Tracked separately because the key array holds a value whether or not the attribute was
  // present.
  bool keyed = false;
  for (const nlattr& attribute : Attributes::in(entry)) {
    switch (typeOf(attribute)) {
      case WGPEER_A_PUBLIC_KEY:
        peer.publicKey = fixedValue<WgKey>(attribute);
        keyed = true;
        break;
      case WGPEER_A_ENDPOINT:
        if (std::string text = endpointText(payloadOf(attribute), payloadLength(attribute)); !text.empty()) {
          peer.endpoint = std::move(text);
        }
        break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        peer.persistentKeepalive = fixedValue<uint16_t>(attribute);
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        const auto time = fixedValue<__kernel_timespec>(attribute);
        peer.lastHandshakeSeconds = time.tv_sec;
        peer.lastHandshakeNanoseconds = time.tv_nsec;
        break;
      }
      case WGPEER_A_RX_BYTES:
        peer.rxBytes = fixedValue<uint64_t>(attribute);
        break;
      case WGPEER_A_TX_BYTES:
        peer.txBytes = fixedValue<uint64_t>(attribute);
        break;
      case WGPEER_A_ALLOWEDIPS:
        for (const nlattr& allowed : Attributes::in(attribute)) peer.allowedIps.push_back(allowedIpFrom(allowed));
        break;
      // Attributes not listed are skipped, so a kernel that reports more than this code knows can
      // still be read.
      default:
        break;
    }
  }
  if (!keyed) throwMalformed("peer without a public key");
  return peer;
}

}  // namespace

std::vector<uint8_t> encodeGetFamily(const std::string& name) {
  // Family ids are assigned at run time, so the request goes to the controller, whose id
  // GENL_ID_CTRL is fixed.
  MessageBuilder message(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1);
  if (!message.putString(CTRL_ATTR_FAMILY_NAME, name)) throw base::systemError(ENAMETOOLONG, "family name");
  return message.bytes();
}

uint16_t decodeFamilyId(const nlmsghdr& reply) {
  familyHeaderOf<genlmsghdr>(reply);
  for (const nlattr& attribute : Attributes::of(reply, GENL_HDRLEN)) {
    if (typeOf(attribute) == CTRL_ATTR_FAMILY_ID) return fixedValue<uint16_t>(attribute);
  }
  throwMalformed("family without an id");
}

std::vector<uint8_t> encodeGetDevice(const std::string& name, uint16_t familyId) {
  checkName(name);
  // A dump lets the kernel spread a device with many peers over several messages, which
  // WgDumpDecoder::add then takes one by one.
  MessageBuilder message(familyId, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
  message.putString(WGDEVICE_A_IFNAME, name);
  return message.bytes();
}

std::vector<std::vector<uint8_t>> encodeSetDevice(const std::string& name, const WgDeviceConfig& config,
                                                  uint16_t familyId) {
  checkName(name);
  // Must run before packing: putEndpoint, putAllowedIp and the keepalive cast depend on the ranges
  // it checks.
  checkConfig(config);
  std::vector<std::vector<uint8_t>> messages;
  PeerCursor cursor;
  // Runs at least once, so a configuration without peers still sends the device settings. As an
  // example, take device "wg0" with both replace flags set, no other optional settings, and one
  // peer with 300 IPv4 allowed IPs. The first message spends 128 bytes before the entries and
  // holds (4096 - 128) / 28 = 141 of them; the second spends 76 and holds 143; the third carries
  // the last 16.
  do {
    const bool first = messages.empty();
    MessageBuilder message(familyId, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
    // A fresh message always has room for the name and the device settings.
    message.putString(WGDEVICE_A_IFNAME, name);
    // Only the first message may carry WGDEVICE_F_REPLACE_PEERS: repeated later, it would remove
    // the peers just set. With the longest name and all the settings, this part ends at 100 of the
    // 4096 bytes.
    if (first) {
      message.put(WGDEVICE_A_PRIVATE_KEY, config.privateKey.size(), config.privateKey.data());
      if (config.listenPort) message.putU16(WGDEVICE_A_LISTEN_PORT, *config.listenPort);
      if (config.fwmark) message.putU32(WGDEVICE_A_FWMARK, *config.fwmark);
      if (config.replacePeers) message.putU32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    bool progress = first;
    if (cursor.peer < config.peers.size()) {
      nlattr* peers = message.beginNest(WGDEVICE_A_PEERS);
      bool any = false;
      while (peers != nullptr && cursor.peer < config.peers.size()) {
        const PeerPart part = putPeerPart(message, config.peers[cursor.peer], cursor);
        if (part == PeerPart::None) break;
        any = true;
        // The cursor stays on this peer, and the next message continues its allowed IPs.
        if (part == PeerPart::Partial) break;
        // Clearing `started` makes the next peer's entry begin with its settings.
        cursor = PeerCursor{cursor.peer + 1, 0, false};
      }
      if (any) {
        message.endNest(peers);
        progress = true;
      } else if (peers != nullptr) {
        message.cancelNest(peers);
      }
    }
    // A later message that could take nothing would be followed by an identical one, so the loop
    // would not end without this throw.
    if (!progress) throw base::systemError(EMSGSIZE, "WireGuard peer does not fit in a message");
    messages.push_back(message.bytes());
  } while (cursor.peer < config.peers.size());
  return messages;
}

void WgDumpDecoder::add(const nlmsghdr& message) {
  if (familyHeaderOf<genlmsghdr>(message).cmd != WG_CMD_GET_DEVICE) throwMalformed("not a WireGuard device");
  for (const nlattr& attribute : Attributes::of(message, GENL_HDRLEN)) {
    switch (typeOf(attribute)) {
      case WGDEVICE_A_IFNAME:
        state_.name = stringValue(attribute);
        break;
      case WGDEVICE_A_PRIVATE_KEY:
        // Copied straight into place: no other copy of the key to wipe.
        if (payloadLength(attribute) != state_.privateKey.size()) throwMalformed("private key of the wrong size");
        std::memcpy(state_.privateKey.data(), payloadOf(attribute), state_.privateKey.size());
        state_.hasPrivateKey = true;
        break;
      case WGDEVICE_A_LISTEN_PORT:
        state_.listenPort = fixedValue<uint16_t>(attribute);
        break;
      case WGDEVICE_A_PEERS:
        for (const nlattr& entry : Attributes::in(attribute)) {
          WgPeerState peer = peerFrom(entry);
          // Only the last peer is compared, because the kernel continues a peer at the start of
          // the next message. Just the allowed IPs are taken from the continuation; the endpoint,
          // counters and other values stay those of the first part. Parts with 3 and 2 allowed IPs
          // become one peer with 5.
          if (!state_.peers.empty() && state_.peers.back().publicKey == peer.publicKey) {
            auto& allowed = state_.peers.back().allowedIps;
            allowed.insert(allowed.end(), peer.allowedIps.begin(), peer.allowedIps.end());
          } else {
            state_.peers.push_back(std::move(peer));
          }
        }
        break;
      default:
        break;
    }
  }
}

// Assigning the fresh state also overwrites the decoder's private key, so the returned state is
// the one that still holds it.
WgDeviceState WgDumpDecoder::take() { return std::exchange(state_, WgDeviceState{}); }

}  // namespace netlink
