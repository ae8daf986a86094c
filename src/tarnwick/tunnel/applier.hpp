// Brings the local WireGuard interface into the state a compiled configuration describes: the link,
// the WireGuard settings (replace semantics), the one overlay address, the link up, one route per
// allowed prefix. Falls back to the userspace device when the kernel has no WireGuard.
#pragma once

#include <memory>
#include <string>

#include "platform/netlink/wireguard_types.hpp"
#include "tarnwick/tunnel/wg_config.hpp"

namespace netlink {
class RtNetlink;
struct Link;
}  // namespace netlink

namespace tunnel {

// The MTU of a link this program creates.
inline constexpr std::uint32_t DefaultMTU = 1420;

class Applier {
 public:
  virtual ~Applier() = default;
  // Throws base::Error "nodeclient: ..." from the first step that fails; nothing is rolled back.
  virtual void Apply(const WGConfig& cfg) = 0;
  // Gives the device the firewall mark of `cfg` (an applied configuration) and changes nothing else:
  // its peers keep their sessions. Throws base::Error "nodeclient: ...".
  virtual void ApplyMark(const WGConfig& cfg) = 0;
  // Stops whatever the applier runs itself (a userspace device, whose interface goes with it).
  virtual void Close() {}
};

class WireGuardApplier final : public Applier {
 public:
  // `device` must be a valid interface name (checkInterfaceName).
  explicit WireGuardApplier(std::string device);
  ~WireGuardApplier() override;
  WireGuardApplier(const WireGuardApplier&) = delete;
  WireGuardApplier& operator=(const WireGuardApplier&) = delete;

  void Apply(const WGConfig& cfg) override;
  void ApplyMark(const WGConfig& cfg) override;
  void Close() override;

  // True once this applier runs a userspace device.
  bool userspace() const { return userspace_ != nullptr; }

  const std::string Device;

 private:
  struct Userspace;

  netlink::Link ensureLink(netlink::RtNetlink& rt);
  void startUserspace();
  void configureWireGuard(const WGConfig& cfg);
  void ensureAddress(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg);
  void ensureRoutes(netlink::RtNetlink& rt, const netlink::Link& link, const WGConfig& cfg);

  std::unique_ptr<Userspace> userspace_;
};

// Throws domain::Error (code 2), with a hint, unless base::isInterfaceName(name).
void checkInterfaceName(const std::string& name);

// "host:port" (IPv6 literals in brackets) resolved through the system resolver, IPv4 preferred.
// Throws base::Error with the resolver's reason.
netlink::WgEndpoint resolveEndpoint(const std::string& endpoint);

}  // namespace tunnel
