// Reads and configures WireGuard devices by name: kernel devices through the "wireguard" generic-netlink
// family, userspace devices through their UAPI sockets under /var/run/wireguard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/netlink/wireguard_types.hpp"

namespace netlink {

class Socket;

// "/var/run/wireguard/" + name + ".sock": where a userspace device named `name` listens.
std::string uapiSocketPath(const std::string& name);

// Connects to the UAPI socket at `path`. Throws std::system_error "connect <path>": ENOENT or
// ECONNREFUSED when no device listens there.
base::UniqueFd uapiConnect(const std::string& path);

// Sends `request` on a connection from uapiConnect and returns the reply up to the blank line that ends
// it (or the end of the stream), with a time limit on both directions and a bound on the reply's size.
// Throws std::system_error "write to <path>" or "read from <path>". The reply may hold a private key:
// wipe it after use.
std::string uapiExchange(const base::UniqueFd& connection, const std::string& path, std::string_view request);

// A device is reached through its UAPI socket when that path is a socket with a listener, else through
// the kernel family when this kernel has one; otherwise it exists nowhere and the call throws
// std::system_error ENODEV. Errors are std::system_error with the errno: the kernel's or the userspace
// device's own (the system's text alone, such as ENODEV or EOPNOTSUPP for a link that is not a
// WireGuard device), or that of a failed step of the exchange with a text naming the step. Private keys
// in requests and replies are wiped once used and never appear in an error text.
class WgClient {
 public:
  // Opens the generic-netlink socket in the calling thread's network namespace and looks up the
  // "wireguard" family. A kernel without that family is no error: the client then reaches userspace
  // devices only. Throws std::system_error when the socket cannot be opened or the lookup fails otherwise.
  static std::unique_ptr<WgClient> open();
  ~WgClient();
  WgClient(const WgClient&) = delete;
  WgClient& operator=(const WgClient&) = delete;

  // True when this kernel has the WireGuard family.
  bool hasKernelWireGuard() const { return familyId_.has_value(); }

  // The device's settings, peers and counters.
  WgDeviceState device(const std::string& name);

  // Applies the configuration (replace semantics as its flags say). A large configuration goes to a
  // kernel device in several messages; a failure after the first leaves the earlier ones applied.
  void configure(const std::string& name, const WgDeviceConfig& config);

 private:
  WgClient(std::unique_ptr<Socket> socket, std::optional<uint16_t> familyId);

  std::optional<uint16_t> familyId_;
  std::unique_ptr<Socket> socket_;
};

}  // namespace netlink
