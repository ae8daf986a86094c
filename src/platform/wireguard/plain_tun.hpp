// plainTUN: a Linux TUN interface without packet-information header or offloads, one packet per call.
#pragma once

#include <memory>
#include <string>

#include "platform/wireguard/tun_file.hpp"

namespace wireguard {

class plainTUN final : public TunFile {
 public:
  plainTUN(int fd, std::string name, int mtu);

  IoResult read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override;
  IoResult write(std::span<const std::span<uint8_t>> buffers, size_t offset) override;
  size_t batchSize() const override { return 1; }
};

// Opens /dev/net/tun and attaches it to the interface `name` (created when missing). The interface's
// own MTU is left as it is; `mtu` is what the adapter reports. Throws base::Error:
// "open /dev/net/tun: ..." or "TUNSETIFF <name>: ...".
std::unique_ptr<plainTUN> createPlainTUN(const std::string& name, int mtu);

}  // namespace wireguard
