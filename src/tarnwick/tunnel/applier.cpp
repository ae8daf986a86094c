// The applier's steps over rtnetlink and the WireGuard configuration client, and the userspace
// fallback it starts when the kernel refuses the "wireguard" link kind.
#include "tarnwick/tunnel/applier.hpp"

#include <netdb.h>
#include <sodium.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/interface_name.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "platform/netlink/wireguard_types.hpp"
#include "platform/wireguard/adapters.hpp"
#include "platform/wireguard/device.hpp"
#include "platform/wireguard/uapi_server.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/tunnel/log.hpp"

namespace tunnel {
namespace {

// Runs `run` and returns what it returns; a failure becomes "<context>: <its text>" around it.
template <class Run>
auto orWrap(const std::string& context, Run&& run) -> decltype(run()) {
  // The lambda's own return type is kept, so steps that yield a value and steps that yield nothing
  // share this wrapper. Only exceptions derived from std::exception gain the context; others pass
  // through unchanged.
  try {
    return run();
  } catch (const std::exception&) {
    throw base::wrapError(context, std::current_exception());
  }
}

// One step of Apply: a failure becomes "nodeclient: <text>: <its text>".
template <class Run>
auto step(const std::string& text, Run&& run) -> decltype(run()) {
  // Wrappers nest: an orWrap inside a step gives "nodeclient: <step>: <inner context>: <cause>",
  // which is how a failure in startUserspace names both the fallback and the part of it that
  // failed.
  return orWrap("nodeclient: " + text, std::forward<Run>(run));
}

// A device configuration whose private key is wiped when it goes.
struct KeyedConfig {
  netlink::WgDeviceConfig device;

  KeyedConfig() = default;
  // sodium_memzero rather than memset, because a compiler may drop a plain write to an object that
  // is about to die. As a destructor it also runs when a later step throws.
  ~KeyedConfig() { ::sodium_memzero(device.privateKey.data(), device.privateKey.size()); }
  // A copy would put the key in a second place, so steps work on a reference to `device` instead.
  KeyedConfig(const KeyedConfig&) = delete;
  KeyedConfig& operator=(const KeyedConfig&) = delete;
};

bool hasErrno(const std::exception_ptr& err, int value) { return base::chainHasErrno(err, value); }

// The 32 bytes of a base64 key; throws base::Error when it is not one.
std::array<uint8_t, 32> decodeKey(const std::string& text) {
  const std::vector<unsigned char> bytes = base::base64Decode(text);
  // The length is checked before the copy, since std::copy into the fixed array would write past
  // its end for longer input. For example, 24 characters ending in "==" decode to 16 bytes and are
  // refused.
  if (bytes.size() != 32) throw base::Error("key is " + std::to_string(bytes.size()) + " bytes, want 32");
  std::array<uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Splits "host:port" or "[v6]:port".
std::pair<std::string, std::string> splitHostPort(const std::string& text) {
  // The last colon separates the port, so the colons inside an IPv6 literal stay in the host:
  // "[fd00::1]:51820" gives "[fd00::1]" and "51820".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw base::Error("missing port in address");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // Brackets are stripped because the resolver wants the bare address. Without them
  // "fd00::1:51820" is ambiguous, as its end could be a port or part of the address, so a host
  // that still has a colon is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw base::Error("too many colons in address");
  }
  if (port.empty()) throw base::Error("missing port in address");
  return {host, port};
}

}  // namespace

void checkInterfaceName(const std::string& name) {
  // The constructor and the commands both call this, so a bad name ends as a user error before any
  // netlink request is made for it.
  if (!base::isInterfaceName(name)) {
    throw domain::New(domain::CodeUserError, "invalid interface name " + cmd::quote(name))
        .WithHint("use 1 to 15 characters without \"/\", \":\" or spaces, such as tw0");
  }
}

netlink::WgEndpoint resolveEndpoint(const std::string& endpoint) {
  const auto [host, port] = splitHostPort(endpoint);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing each address once per type, and AI_NUMERICSERV
  // makes it refuse service names as ports.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; gai_strerror would only say that a system error
    // happened.
    if (rc == EAI_SYSTEM) throw base::systemError(errno, "lookup " + host);
    throw base::Error("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::optional<netlink::WgEndpoint> out;
  // IPv4 first: the userspace transport sends over IPv4 only.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags turn the socket address back into text without another lookup, whatever
    // its family, and give the port in decimal, already out of network byte order.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    const auto address = base::tryParseIpAddress(text);
    if (!address) continue;
    const netlink::WgEndpoint candidate{*address, static_cast<uint16_t>(std::stoul(service))};
    // The first usable address is taken, and only an IPv4 one may displace it. With results v6-a,
    // v6-b, v4 the choice goes v6-a, stays v6-a, then becomes v4 and the loop ends; with no IPv4
    // result v6-a stands.
    if (!out || address->is4()) out = candidate;
    if (address->is4()) break;
  }
  ::freeaddrinfo(found);
  if (!out) throw base::Error("lookup " + host + ": no address");
  return *out;
}

struct WireGuardApplier::Userspace {
  std::unique_ptr<wireguard::Device> device;
  std::unique_ptr<wireguard::UapiServer> server;

  ~Userspace() {
    // The server holds a reference to the device, so it is stopped before the device closes. Both
    // are tested because startUserspace can fail with only the first one built.
    if (server) server->stop();
    if (device) device->close();
  }
};

// The member is checked, not the parameter, which has been moved from by then. A throw here means
// that no applier with a bad name exists.
WireGuardApplier::WireGuardApplier(std::string device) : Device(std::move(device)) { checkInterfaceName(Device); }

// Defined here because unique_ptr needs the complete Userspace type to destroy it, and the header
// only declares it.
WireGuardApplier::~WireGuardApplier() = default;

// A kernel link is left in place. After this a later Apply may start a new userspace device, since
// startUserspace only looks at userspace_.
void WireGuardApplier::Close() { userspace_.reset(); }

void WireGuardApplier::Apply(const WGConfig& cfg) {
  netlink::RtNetlink rt;
  // The order matters: the later steps need the link's index, and the kernel refuses routes
  // through a link that is down. Each step compares or replaces, so running Apply again after a
  // failure carries on towards the same state.
  const netlink::Link link = ensureLink(rt);
  configureWireGuard(cfg);
  ensureAddress(rt, link, cfg);
  step("bring " + Device + " up", [&] { rt.setLinkUp(link.index); });
  ensureRoutes(rt, link, cfg);
}

void WireGuardApplier::ApplyMark(const WGConfig& cfg) {
  const std::unique_ptr<netlink::WgClient> client =
      step("cannot open the WireGuard configuration client", [] { return netlink::WgClient::open(); });
  KeyedConfig config;
  netlink::WgDeviceConfig& device = config.device;
  // The key the device has already, which it keeps as it is.
  device.privateKey = step("parse private key", [&] { return decodeKey(cfg.Interface.PrivateKey); });
  device.fwmark = cfg.Interface.FwMark;
  // With no peers listed and no replacement asked for, the existing peers are left alone. The
  // listen port is not set either, so it stays as it is.
  device.replacePeers = false;
  step("set the fwmark of " + Device, [&] { client->configure(Device, device); });
}

netlink::Link WireGuardApplier::ensureLink(netlink::RtNetlink& rt) {
  // A link that already exists is used as found, its MTU included; DefaultMTU applies only to
  // links created below.
  if (auto found = step("look up " + Device, [&] { return rt.linkByName(Device); })) return *found;
  try {
    rt.createLink(Device, "wireguard", DefaultMTU);
  } catch (const std::exception&) {
    const std::exception_ptr createError = std::current_exception();
    // EOPNOTSUPP is the kernel's answer to a link kind it does not know. Any other failure, such
    // as missing privileges, is reported instead of being hidden behind the fallback.
    if (!hasErrno(createError, EOPNOTSUPP)) {
      throw base::wrapError("nodeclient: create " + Device + " (needs NET_ADMIN and WireGuard support)", createError);
    }
    step("kernel WireGuard unavailable (" + base::errorText(createError) + "); userspace fallback",
         [&] { startUserspace(); });
  }
  return step(Device + " vanished after creation", [&] {
    // Creation hands back no link, so both paths look the name up again to get its index. Absence
    // here is turned into ENODEV so that the step reports it like other failures.
    if (auto found = rt.linkByName(Device)) return *found;
    throw base::systemError(ENODEV);
  });
}

void WireGuardApplier::startUserspace() {
  if (userspace_) return;
  wireguard::Adapters adapters = orWrap("create TUN " + Device + " (needs /dev/net/tun)",
                                        [&] { return wireguard::openAdapters(Device, static_cast<int>(DefaultMTU)); });
  wireguard::Logger logger;
  logger.error = [](const std::string& line) { logLine("userspace wireguard: " + line); };
  // Everything is built in a local and moved to userspace_ last. If a part fails, the destructor
  // closes what was started and userspace() stays false.
  auto running = std::make_unique<Userspace>();
  running->device = std::make_unique<wireguard::Device>(std::move(adapters.tun), std::move(adapters.bind), logger);
  std::unique_ptr<wireguard::UapiListener> listener =
      orWrap("open UAPI socket", [&] { return wireguard::UapiListener::open(Device); });
  running->server = std::make_unique<wireguard::UapiServer>(*running->device, std::move(listener));
  orWrap("bring userspace device up", [&] { running->device->up(); });
  userspace_ = std::move(running);
  logLine("level=WARN msg=\"kernel WireGuard is unavailable; running the userspace implementation\" device=" + Device);
}

// A userspace device is configured like a kernel one, through its UAPI socket.
void WireGuardApplier::configureWireGuard(const WGConfig& cfg) {
  const std::unique_ptr<netlink::WgClient> client =
      step("cannot open the WireGuard configuration client", [] { return netlink::WgClient::open(); });
  KeyedConfig config;
  netlink::WgDeviceConfig& device = config.device;
  device.privateKey = step("parse private key", [&] { return decodeKey(cfg.Interface.PrivateKey); });
  // Zero means no fixed port: the field is left unset and the device keeps the port it has.
  if (cfg.Interface.ListenPort != 0) device.listenPort = cfg.Interface.ListenPort;
  // Always sent, so that a mark the daemon no longer wants is cleared.
  device.fwmark = cfg.Interface.FwMark;
  // The peers are collected in full before anything is sent, so one bad key or failed lookup
  // throws while the device still has its earlier settings. Peers absent from `cfg` go with the
  // replacement.
  device.replacePeers = true;
  for (const WGPeer& peer : cfg.Peers) {
    netlink::WgPeerConfig setting;
    setting.publicKey = step("peer " + peer.NodeRef + " has an unparseable key", [&] { return decodeKey(peer.PublicKey); });
    setting.replaceAllowedIps = true;
    setting.allowedIps = peer.AllowedIPs;
    // A peer without an endpoint is valid: WireGuard learns the address from the first
    // authenticated packet that the peer sends.
    if (!peer.Endpoint.empty()) {
      setting.endpoint = step("peer " + peer.NodeRef + " endpoint " + cmd::quote(peer.Endpoint),
                              [&] { return resolveEndpoint(peer.Endpoint); });
    }
    if (peer.PersistentKeepalive != 0) setting.persistentKeepalive = peer.PersistentKeepalive;
    device.peers.push_back(std::move(setting));
  }
  step((userspace_ ? "configure userspace " : "configure ") + Device, [&] { client->configure(Device, device); });
}

void WireGuardApplier::ensureAddress(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg) {
  const std::string wanted = cfg.Interface.Address.toString();
  const std::vector<base::IpPrefix> present = step("list addresses on " + Device, [&] { return rt.addresses(link.index); });
  bool matched = false;
  for (const base::IpPrefix& address : present) {
    const std::string text = address.toString();
    if (text == wanted) {
      matched = true;
      continue;
    }
    // Addresses left from an earlier configuration go before the wanted one is added. If the
    // wanted one is there already it is not touched, so connections bound to it survive a repeated
    // Apply.
    step("remove stale address " + text + " from " + Device, [&] { rt.deleteAddress(link.index, address); });
  }
  if (matched) return;
  step("assign " + wanted + " to " + Device, [&] { rt.addAddress(link.index, cfg.Interface.Address); });
}

void WireGuardApplier::ensureRoutes(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg) {
  std::set<std::string> pending;
  std::vector<base::IpPrefix> wanted;
  for (const WGPeer& peer : cfg.Peers) {
    for (const base::IpPrefix& prefix : peer.AllowedIPs) {
      // The set drops prefixes that several peers share, while the vector keeps the order in which
      // they first appear.
      if (pending.insert(prefix.toString()).second) wanted.push_back(prefix);
    }
  }
  const std::vector<netlink::Route> present = step("list routes on " + Device, [&] { return rt.routes(link.index); });
  for (const netlink::Route& route : present) {
    if (!route.destination) continue;
    const std::string text = route.destination->toString();
    // What is present is struck from `pending`, and what was never wanted is deleted. With A and B
    // wanted and B and C present, B is struck, C is removed, and only A is left for the loop
    // below.
    if (pending.erase(text) != 0) continue;
    step("remove stale route " + text, [&] { rt.deleteRoute(route); });
  }
  for (const base::IpPrefix& prefix : wanted) {
    const std::string text = prefix.toString();
    if (!pending.contains(text)) continue;
    // Replacing rather than adding means that a matching route which appeared since the listing is
    // no error.
    step("add route " + text + " via " + Device, [&] { rt.replaceRoute(link.index, prefix); });
  }
}

}  // namespace tunnel
