// Validation of the workspace network configuration and its compilation into WireGuard settings.
#include "tarnwick/tunnel/wg_config.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "tarnwick/cmd/text.hpp"

namespace tunnel {
namespace {

// Turns a workspace configuration message into the WireGuard settings of one member, or rejects it
// whole at the first inconsistency. CompileWireGuard runs Validate before it reads anything, so
// its later steps rely on unique members, parsable addresses and ports that fit 16 bits. It then
// finds the own entry for the interface section and converts the other members to peers, with
// directEndpoints supplying their ordered candidates. Peers are sorted at the end, so their order
// does not depend on the message.
constexpr std::size_t KeyBytes = 32;

[[noreturn]] void fail(const std::string& text) { throw base::Error("networkpolicy: " + text); }

// Call only from inside a catch block: the exception being handled becomes the cause of the new
// one.
[[noreturn]] void failWith(const std::string& text) {
  throw base::wrapError("networkpolicy: " + text, std::current_exception());
}

// A prefix as long as the address itself, so an IPv4 address becomes a /32 that matches that one
// host.
base::IpPrefix hostPrefix(const base::IpAddress& address) { return {address, address.bitLength()}; }

std::string transportName(pb::Transport transport) {
  const std::string& name = pb::Transport_Name(transport);
  // A value the enum does not know has no name, so its number is shown in the error text instead.
  return name.empty() ? std::to_string(static_cast<int>(transport)) : name;
}

}  // namespace

std::string WGPeer::EndpointAt(std::uint64_t i) const {
  // Checked first because a modulo by zero is undefined. With 3 candidates, i = 4 gives index 1.
  if (Endpoints.empty()) return "";
  return Endpoints[i % Endpoints.size()];
}

// The text contains the private key in readable base64, so treat it as secret. Unset values (port
// 0, keepalive 0, empty endpoint) are left out, and FwMark is not written at all.
std::string WGConfig::String() const {
  std::string out = "[Interface]\nPrivateKey = " + Interface.PrivateKey + "\nAddress = " + Interface.Address.toString() + "\n";
  if (Interface.ListenPort != 0) out += "ListenPort = " + std::to_string(Interface.ListenPort) + "\n";
  for (const WGPeer& peer : Peers) {
    out += "\n[Peer]\n# " + peer.NodeRef + "\nPublicKey = " + peer.PublicKey + "\nAllowedIPs = ";
    for (std::size_t i = 0; i < peer.AllowedIPs.size(); ++i) out += (i ? ", " : "") + peer.AllowedIPs[i].toString();
    out += "\n";
    if (!peer.Endpoint.empty()) out += "Endpoint = " + peer.Endpoint + "\n";
    if (peer.PersistentKeepalive != 0) out += "PersistentKeepalive = " + std::to_string(peer.PersistentKeepalive) + "\n";
  }
  return out;
}

void validateEndpoint(const std::string& nodeRef, const pb::Endpoint& endpoint) {
  // A non-empty via_edge makes this a relay endpoint: it needs a route id, and its host, port and
  // transport are not checked.
  if (!endpoint.via_edge().empty()) {
    if (endpoint.relay_route_id().empty()) {
      fail("peer " + nodeRef + " relay endpoint via " + endpoint.via_edge() + " has no relay_route_id");
    }
    return;
  }
  if (endpoint.host().empty()) fail("peer " + nodeRef + " has a direct endpoint with no host");
  // The message field can hold more than 16 bits. CompileWireGuard narrows the port later, where
  // 65537 would turn into 1.
  if (endpoint.port() == 0 || endpoint.port() > 65535) {
    fail("peer " + nodeRef + " endpoint has invalid port " + std::to_string(endpoint.port()));
  }
  if (endpoint.transport() != pb::TRANSPORT_WG_UDP) {
    fail("peer " + nodeRef + " direct endpoint uses transport " + transportName(endpoint.transport()) +
         "; P1 direct is always WG_UDP");
  }
}

void Validate(const pb::NetworkConfig* cfg) {
  // Null becomes the default message, whose empty workspace_id fails the next check, so Validate
  // never returns normally for null.
  const pb::NetworkConfig& config = cfg ? *cfg : pb::NetworkConfig::default_instance();
  if (config.workspace_id().empty()) fail("workspace_id is empty");
  base::IpPrefix subnet;
  try {
    subnet = base::parseIpPrefix(config.subnet());
  } catch (const std::exception&) {
    failWith("invalid subnet " + cmd::quote(config.subnet()));
  }
  if (!subnet.address.is4() || subnet.bits != 24) fail("subnet " + subnet.toString() + " must be an IPv4 /24");

  std::set<std::string> seen;
  std::map<std::string, std::string> keyOwner;
  std::map<std::string, std::string> addressOwner;
  for (const pb::NetworkPeer& peer : config.peers()) {
    const std::string& ref = peer.node_ref();
    if (ref.empty()) fail("peer with empty node_ref");
    if (!seen.insert(ref).second) fail("duplicate peer " + ref);
    if (peer.wg_public_key().size() != KeyBytes) {
      fail("peer " + ref + " has a " + std::to_string(peer.wg_public_key().size()) + "-byte wg key, want 32");
    }
    // emplace leaves the first owner in place when the key is already known, so the error can name
    // both peers.
    if (auto [it, fresh] = keyOwner.emplace(peer.wg_public_key(), ref); !fresh) {
      fail("peers " + it->second + " and " + ref + " share a wg public key");
    }
    base::IpAddress address;
    try {
      address = base::parseIpAddress(peer.overlay_ip());
    } catch (const std::exception&) {
      failWith("peer " + ref + " has invalid overlay_ip " + cmd::quote(peer.overlay_ip()));
    }
    if (!address.is4() || !subnet.contains(address)) {
      fail("peer " + ref + " address " + address.toString() + " is outside subnet " + subnet.toString());
    }
    // Compared in the parsed address's text form rather than as the message spelled it.
    if (auto [it, fresh] = addressOwner.emplace(address.toString(), ref); !fresh) {
      fail("peers " + it->second + " and " + ref + " share address " + address.toString());
    }
    for (const pb::Endpoint& endpoint : peer.endpoints()) validateEndpoint(ref, endpoint);
  }
}

// Relay endpoints are left out. Priorities 20, 10, 10 come out as second, third, first: equal ones
// keep their message order. This order is also the one in which rotation walks through the
// candidates.
std::vector<std::string> directEndpoints(const pb::NetworkPeer& peer) {
  // Pointers are sorted to avoid moving whole messages; they stay valid because the peer is not
  // changed here.
  std::vector<const pb::Endpoint*> direct;
  for (const pb::Endpoint& endpoint : peer.endpoints()) {
    if (endpoint.via_edge().empty() && endpoint.transport() == pb::TRANSPORT_WG_UDP) direct.push_back(&endpoint);
  }
  std::stable_sort(direct.begin(), direct.end(),
                   [](const pb::Endpoint* a, const pb::Endpoint* b) { return a->priority() < b->priority(); });
  std::vector<std::string> out;
  out.reserve(direct.size());
  for (const pb::Endpoint* endpoint : direct) out.push_back(endpoint->host() + ":" + std::to_string(endpoint->port()));
  return out;
}

WGConfig CompileWireGuard(const pb::NetworkConfig* cfg, const std::string& selfRef, const std::string& privateKey) {
  Validate(cfg);
  // Null cannot get this far, since Validate throws for it.
  const pb::NetworkConfig& config = *cfg;
  if (privateKey.size() != KeyBytes) fail("private key is " + std::to_string(privateKey.size()) + " bytes, want 32");
  const auto self = std::find_if(config.peers().begin(), config.peers().end(),
                                 [&](const pb::NetworkPeer& p) { return p.node_ref() == selfRef; });
  // The own node must be listed: its entry supplies the interface address and the listen port.
  if (self == config.peers().end()) {
    fail("node " + selfRef + " is not a member of workspace " + config.workspace_id() + " config");
  }
  WGConfig out;
  try {
    out.Interface.Address = hostPrefix(base::parseIpAddress(self->overlay_ip()));
  } catch (const std::exception&) {
    failWith("node " + selfRef + " has invalid overlay_ip");
  }
  out.Interface.PrivateKey = base::base64Encode(privateKey);
  // Takes the first direct endpoint in message order, not by priority. A member with relay
  // endpoints only keeps port 0, meaning not set.
  for (const pb::Endpoint& endpoint : self->endpoints()) {
    if (endpoint.via_edge().empty() && endpoint.port() != 0) {
      out.Interface.ListenPort = static_cast<std::uint16_t>(endpoint.port());
      break;
    }
  }
  for (const pb::NetworkPeer& peer : config.peers()) {
    // Compares addresses of the entries, so exactly the one found above is skipped and the device
    // does not become its own peer.
    if (&peer == &*self) continue;
    WGPeer compiled;
    base::IpPrefix overlay;
    try {
      overlay = hostPrefix(base::parseIpAddress(peer.overlay_ip()));
    } catch (const std::exception&) {
      failWith("peer " + peer.node_ref() + " has invalid overlay_ip");
    }
    compiled.AllowedIPs.push_back(overlay);
    for (const std::string& text : peer.allowed_ips()) {
      base::IpPrefix prefix;
      try {
        prefix = base::parseIpPrefix(text);
      } catch (const std::exception&) {
        failWith("peer " + peer.node_ref() + " has invalid allowed_ip " + cmd::quote(text));
      }
      if (prefix.address == overlay.address && prefix.bits == overlay.bits) continue;
      compiled.AllowedIPs.push_back(prefix);
    }
    // Zero means unset here and becomes 25 seconds, so a configuration cannot turn keepalive off.
    compiled.PersistentKeepalive = peer.persistent_keepalive() != 0 ? peer.persistent_keepalive() : DefaultKeepalive;
    compiled.Endpoints = directEndpoints(peer);
    // The best candidate is the starting point, matching EndpointAt(0). Without direct candidates
    // the endpoint stays empty.
    if (!compiled.Endpoints.empty()) compiled.Endpoint = compiled.Endpoints.front();
    compiled.PublicKey = base::base64Encode(peer.wg_public_key());
    compiled.NodeRef = peer.node_ref();
    out.Peers.push_back(std::move(compiled));
  }
  std::sort(out.Peers.begin(), out.Peers.end(), [](const WGPeer& a, const WGPeer& b) { return a.NodeRef < b.NodeRef; });
  return out;
}

}  // namespace tunnel
