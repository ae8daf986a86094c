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
#include "platform/netlink/rtnetlink.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "platform/netlink/wireguard_types.hpp"
#include "platform/wireguard/adapters.hpp"
#include "platform/wireguard/device.hpp"
#include "platform/wireguard/uapi.hpp"
#include "platform/wireguard/uapi_server.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/tunnel/log.hpp"

namespace tunnel {
namespace {

[[noreturn]] void failWith(const std::string& text) {
  throw base::wrapError("nodeclient: " + text, std::current_exception());
}

bool hasErrno(const std::exception_ptr& err, int value) { return base::chainHasErrno(err, value); }

// The 32 bytes of a base64 key; throws base::Error when it is not one.
std::array<uint8_t, 32> decodeKey(const std::string& text) {
  const std::vector<unsigned char> bytes = base::base64Decode(text);
  if (bytes.size() != 32) throw base::Error("key is " + std::to_string(bytes.size()) + " bytes, want 32");
  std::array<uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Splits "host:port" or "[v6]:port".
std::pair<std::string, std::string> splitHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw base::Error("missing port in address");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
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
  bool ok = !name.empty() && name.size() <= 15 && name != "." && name != "..";
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) ok = false;
  }
  if (!ok) {
    throw domain::New(domain::CodeUserError, "invalid interface name " + cmd::quote(name))
        .WithHint("use 1 to 15 characters without \"/\", \":\" or spaces, such as tw0");
  }
}

netlink::WgEndpoint resolveEndpoint(const std::string& endpoint) {
  const auto [host, port] = splitHostPort(endpoint);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw base::systemError(errno, "lookup " + host);
    throw base::Error("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::optional<netlink::WgEndpoint> out;
  // IPv4 first: the userspace transport sends over IPv4 only.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    const auto address = base::tryParseIpAddress(text);
    if (!address) continue;
    const netlink::WgEndpoint candidate{*address, static_cast<uint16_t>(std::stoul(service))};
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
    if (server) server->stop();
    if (device) device->close();
  }
};

WireGuardApplier::WireGuardApplier(std::string device) : Device(std::move(device)) { checkInterfaceName(Device); }

WireGuardApplier::~WireGuardApplier() = default;

void WireGuardApplier::Close() { userspace_.reset(); }

void WireGuardApplier::Apply(const WGConfig& cfg) {
  netlink::RtNetlink rt;
  const netlink::Link link = ensureLink(rt);
  configureWireGuard(cfg);
  ensureAddress(rt, link, cfg);
  try {
    rt.setLinkUp(link.index);
  } catch (const std::exception&) {
    failWith("bring " + Device + " up");
  }
  ensureRoutes(rt, link, cfg);
}

netlink::Link WireGuardApplier::ensureLink(netlink::RtNetlink& rt) {
  try {
    if (auto found = rt.linkByName(Device)) return *found;
  } catch (const std::exception&) {
    failWith("look up " + Device);
  }
  try {
    rt.createLink(Device, "wireguard", DefaultMTU);
  } catch (const std::exception&) {
    const std::exception_ptr createError = std::current_exception();
    if (!hasErrno(createError, EOPNOTSUPP)) failWith("create " + Device + " (needs NET_ADMIN and WireGuard support)");
    try {
      startUserspace();
    } catch (const std::exception&) {
      failWith("kernel WireGuard unavailable (" + base::errorText(createError) + "); userspace fallback");
    }
  }
  try {
    if (auto found = rt.linkByName(Device)) return *found;
    throw base::systemError(ENODEV);
  } catch (const std::exception&) {
    failWith(Device + " vanished after creation");
  }
}

void WireGuardApplier::startUserspace() {
  if (userspace_) return;
  wireguard::Adapters adapters;
  try {
    adapters = wireguard::openAdapters(Device, static_cast<int>(DefaultMTU));
  } catch (const std::exception&) {
    throw base::wrapError("create TUN " + Device + " (needs /dev/net/tun)", std::current_exception());
  }
  wireguard::Logger logger;
  logger.error = [](const std::string& line) { logLine("userspace wireguard: " + line); };
  auto running = std::make_unique<Userspace>();
  running->device = std::make_unique<wireguard::Device>(std::move(adapters.tun), std::move(adapters.bind), logger);
  std::unique_ptr<wireguard::UapiListener> listener;
  try {
    listener = wireguard::UapiListener::open(Device);
  } catch (const std::exception&) {
    throw base::wrapError("open UAPI socket", std::current_exception());
  }
  running->server = std::make_unique<wireguard::UapiServer>(*running->device, std::move(listener));
  try {
    running->device->up();
  } catch (const std::exception&) {
    throw base::wrapError("bring userspace device up", std::current_exception());
  }
  userspace_ = std::move(running);
  logLine("level=WARN msg=\"kernel WireGuard is unavailable; running the userspace implementation\" device=" + Device);
}

void WireGuardApplier::configureWireGuard(const WGConfig& cfg) {
  if (userspace_) return configureUserspace(cfg);
  std::unique_ptr<netlink::WgClient> client;
  try {
    client = netlink::WgClient::open();
  } catch (const std::exception&) {
    failWith("cannot open the WireGuard configuration client");
  }
  netlink::WgDeviceConfig device;
  try {
    device.privateKey = decodeKey(cfg.Interface.PrivateKey);
  } catch (const std::exception&) {
    failWith("parse private key");
  }
  if (cfg.Interface.ListenPort != 0) device.listenPort = cfg.Interface.ListenPort;
  device.replacePeers = true;
  for (const WGPeer& peer : cfg.Peers) {
    netlink::WgPeerConfig setting;
    try {
      setting.publicKey = decodeKey(peer.PublicKey);
    } catch (const std::exception&) {
      failWith("peer " + peer.NodeRef + " has an unparseable key");
    }
    setting.replaceAllowedIps = true;
    setting.allowedIps = peer.AllowedIPs;
    if (!peer.Endpoint.empty()) {
      try {
        setting.endpoint = resolveEndpoint(peer.Endpoint);
      } catch (const std::exception&) {
        failWith("peer " + peer.NodeRef + " endpoint " + cmd::quote(peer.Endpoint));
      }
    }
    if (peer.PersistentKeepalive != 0) setting.persistentKeepalive = peer.PersistentKeepalive;
    device.peers.push_back(std::move(setting));
  }
  try {
    client->configure(Device, device);
  } catch (const std::exception&) {
    ::sodium_memzero(device.privateKey.data(), device.privateKey.size());
    failWith("configure " + Device);
  }
  ::sodium_memzero(device.privateKey.data(), device.privateKey.size());
}

void WireGuardApplier::configureUserspace(const WGConfig& cfg) {
  std::string text;
  try {
    std::array<uint8_t, 32> key = decodeKey(cfg.Interface.PrivateKey);
    text = "private_key=" + wireguard::uapi::hexKey(key.data()) + "\n";
    ::sodium_memzero(key.data(), key.size());
  } catch (const std::exception&) {
    failWith("parse private key");
  }
  if (cfg.Interface.ListenPort != 0) text += "listen_port=" + std::to_string(cfg.Interface.ListenPort) + "\n";
  text += "replace_peers=true\n";
  for (const WGPeer& peer : cfg.Peers) {
    try {
      text += "public_key=" + wireguard::uapi::hexKey(decodeKey(peer.PublicKey).data()) + "\n";
    } catch (const std::exception&) {
      ::sodium_memzero(text.data(), text.size());
      failWith("peer " + peer.NodeRef + " has an unparseable key");
    }
    text += "replace_allowed_ips=true\n";
    for (const base::IpPrefix& prefix : peer.AllowedIPs) text += "allowed_ip=" + prefix.toString() + "\n";
    if (!peer.Endpoint.empty()) {
      try {
        text += "endpoint=" + resolveEndpoint(peer.Endpoint).toString() + "\n";
      } catch (const std::exception&) {
        ::sodium_memzero(text.data(), text.size());
        failWith("peer " + peer.NodeRef + " endpoint " + cmd::quote(peer.Endpoint));
      }
    }
    if (peer.PersistentKeepalive != 0) {
      text += "persistent_keepalive_interval=" + std::to_string(peer.PersistentKeepalive) + "\n";
    }
  }
  try {
    userspace_->device->ipcSet(text);
  } catch (const std::exception&) {
    ::sodium_memzero(text.data(), text.size());
    failWith("configure userspace " + Device);
  }
  ::sodium_memzero(text.data(), text.size());
}

void WireGuardApplier::ensureAddress(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg) {
  const std::string wanted = cfg.Interface.Address.toString();
  std::vector<base::IpPrefix> present;
  try {
    present = rt.addresses(link.index);
  } catch (const std::exception&) {
    failWith("list addresses on " + Device);
  }
  bool matched = false;
  for (const base::IpPrefix& address : present) {
    const std::string text = address.toString();
    if (text == wanted) {
      matched = true;
      continue;
    }
    try {
      rt.deleteAddress(link.index, address);
    } catch (const std::exception&) {
      failWith("remove stale address " + text + " from " + Device);
    }
  }
  if (matched) return;
  try {
    rt.addAddress(link.index, cfg.Interface.Address);
  } catch (const std::exception&) {
    failWith("assign " + wanted + " to " + Device);
  }
}

void WireGuardApplier::ensureRoutes(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg) {
  std::set<std::string> pending;
  std::vector<base::IpPrefix> wanted;
  for (const WGPeer& peer : cfg.Peers) {
    for (const base::IpPrefix& prefix : peer.AllowedIPs) {
      if (pending.insert(prefix.toString()).second) wanted.push_back(prefix);
    }
  }
  std::vector<netlink::Route> present;
  try {
    present = rt.routes(link.index);
  } catch (const std::exception&) {
    failWith("list routes on " + Device);
  }
  for (const netlink::Route& route : present) {
    if (!route.destination) continue;
    const std::string text = route.destination->toString();
    if (pending.erase(text) != 0) continue;
    try {
      rt.deleteRoute(route);
    } catch (const std::exception&) {
      failWith("remove stale route " + text);
    }
  }
  for (const base::IpPrefix& prefix : wanted) {
    const std::string text = prefix.toString();
    if (!pending.contains(text)) continue;
    try {
      rt.replaceRoute(link.index, prefix);
    } catch (const std::exception&) {
      failWith("add route " + text + " via " + Device);
    }
  }
}

}  // namespace tunnel
