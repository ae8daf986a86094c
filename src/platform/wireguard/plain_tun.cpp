// TUNSETIFF with IFF_TUN | IFF_NO_PI: plain IP packets in both directions.
#include "platform/wireguard/plain_tun.hpp"

#include <linux/if_tun.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/tun_device.hpp"

namespace wireguard {

namespace {
// Passes IP packets unchanged between the caller's buffers and a TUN descriptor, one system call
// per packet. Both directions go through file_.run, each on its own lane, which waits while the
// descriptor is not ready. read() fills only the first buffer, whereas write() goes through the
// whole batch in order and stops at the first failure.
enum Lane { ReadLane = 0, WriteLane = 1 };
}

plainTUN::plainTUN(int fd, std::string name, int mtu) : TunFile(fd, std::move(name), mtu) {}

IoResult plainTUN::read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
  if (buffers.empty() || sizes.empty()) return {};
  const std::span<uint8_t> buffer = buffers[0];
  if (offset > buffer.size()) return {0, EINVAL};
  const ssize_t n = file_.run(ReadLane, POLLIN,
                              [&](int fd) { return ::read(fd, buffer.data() + offset, buffer.size() - offset); });
  if (n < 0) return {0, errno};
  // The size leaves out the `offset` bytes in front of the packet, which stay untouched.
  sizes[0] = static_cast<size_t>(n);
  return {1, 0};
}

IoResult plainTUN::write(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  IoResult result;
  for (const std::span<uint8_t>& buffer : buffers) {
    // Checked per packet, so earlier ones may already be written; the count tells the caller how
    // many.
    if (offset > buffer.size()) return {result.count, EINVAL};
    const ssize_t n = file_.run(WriteLane, POLLOUT,
                                [&](int fd) { return ::write(fd, buffer.data() + offset, buffer.size() - offset); });
    if (n < 0) {
      result.error = errno;
      return result;
    }
    ++result.count;
  }
  return result;
}

std::unique_ptr<plainTUN> createPlainTUN(const std::string& name, int mtu) {
  return std::make_unique<plainTUN>(base::openTunDevice(name, IFF_TUN | IFF_NO_PI).release(), name, mtu);
}

}  // namespace wireguard
