// The text of a UAPI "set": key=value lines turned into typed operations, stopping at the first bad
// line. Applying them is the device's business; this part never touches a device, which keeps it easy
// to test and to fuzz.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wireguard/endpoint.hpp"
#include "platform/base/ip_address.hpp"
#include "platform/base/key_bytes.hpp"
#include "platform/wireguard/secret.hpp"

namespace wireguard::uapi {

struct SetPrivateKey { SecretKey key; };  // all zeros removes the key
struct SetListenPort { uint16_t port; };
struct SetFwmark { uint32_t mark; };
struct ReplacePeers {};
struct SelectPeer { PublicKey key; };
struct UpdateOnly {};
struct RemovePeer {};
struct SetPresharedKey { SecretKey key; };
struct SetEndpoint { plainEndpoint endpoint; };
struct SetPersistentKeepalive { uint16_t seconds; };
struct ReplaceAllowedIps {};
struct AddAllowedIp { base::IpPrefix prefix; };     // host bits cleared
struct RemoveAllowedIp { base::IpPrefix prefix; };  // host bits cleared

using Operation = std::variant<SetPrivateKey, SetListenPort, SetFwmark, ReplacePeers, SelectPeer, UpdateOnly, RemovePeer,
                               SetPresharedKey, SetEndpoint, SetPersistentKeepalive, ReplaceAllowedIps, AddAllowedIp,
                               RemoveAllowedIp>;

struct ParsedSet {
  std::vector<Operation> operations;  // everything before the first bad line
  int error = 0;                      // positive errno of the first bad line; 0 when all parsed
  std::string message;
};

// Lines end in '\n' (the last one may lack it); an empty line ends the text.
ParsedSet parseSet(std::string_view text);

using base::hexKey;
using base::parseHexKey;

}  // namespace wireguard::uapi
