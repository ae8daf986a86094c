// plainTUN: a Linux TUN interface without packet-information header or offloads, one packet per call.
#pragma once

#include <memory>
#include <string>

#include "platform/wireguard/tun.hpp"

namespace wireguard {

class plainTUN final : public Tun {
 public:
  plainTUN(int fd, std::string name, int mtu);

  IoResult read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override;
  IoResult write(std::span<const std::span<uint8_t>> buffers, size_t offset) override;
  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int file() const override { return file_.fd(); }
  TunEvents& events() override { return events_; }
  size_t batchSize() const override { return 1; }
  void close() override;

 private:
  PollableFd file_;
  std::string name_;
  int mtu_;
  TunEvents events_;
};

// Opens /dev/net/tun and attaches it to the interface `name` (created when missing). The interface's
// own MTU is left as it is; `mtu` is what the adapter reports. Throws base::Error:
// "open /dev/net/tun: ..." or "TUNSETIFF <name>: ...".
std::unique_ptr<plainTUN> createPlainTUN(const std::string& name, int mtu);

}  // namespace wireguard
