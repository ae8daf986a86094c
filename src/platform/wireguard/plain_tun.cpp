// TUNSETIFF with IFF_TUN | IFF_NO_PI: plain IP packets in both directions.
#include "platform/wireguard/plain_tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.hpp"

namespace wireguard {

namespace {
enum Lane { ReadLane = 0, WriteLane = 1 };
}

plainTUN::plainTUN(int fd, std::string name, int mtu) : file_(fd), name_(std::move(name)), mtu_(mtu) {
  events_.push(TunEvent::Up);
}

IoResult plainTUN::read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
  if (buffers.empty() || sizes.empty()) return {};
  const std::span<uint8_t> buffer = buffers[0];
  if (offset > buffer.size()) return {0, EINVAL};
  const ssize_t n = file_.run(ReadLane, POLLIN,
                              [&](int fd) { return ::read(fd, buffer.data() + offset, buffer.size() - offset); });
  if (n < 0) return {0, errno};
  sizes[0] = static_cast<size_t>(n);
  return {1, 0};
}

IoResult plainTUN::write(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  IoResult result;
  for (const std::span<uint8_t>& buffer : buffers) {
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

void plainTUN::close() {
  events_.close();
  file_.close();
}

std::unique_ptr<plainTUN> createPlainTUN(const std::string& name, int mtu) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    throw base::wrapError("open /dev/net/tun", std::make_exception_ptr(base::systemError(errno)));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int err = errno;
    ::close(fd);
    throw base::wrapError("TUNSETIFF " + name, std::make_exception_ptr(base::systemError(err)));
  }
  return std::make_unique<plainTUN>(fd, name, mtu);
}

}  // namespace wireguard
