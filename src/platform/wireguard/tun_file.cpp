// TUNSETIFF on a fresh /dev/net/tun descriptor, and the adapter state that goes with it.
#include "platform/wireguard/tun_file.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/interface_name.hpp"

namespace wireguard {

TunFile::TunFile(int fd, std::string name, int mtu) : file_(fd), name_(std::move(name)), mtu_(mtu) {
  events_.push(TunEvent::Up);
}

void TunFile::close() {
  events_.close();
  file_.close();
}

base::UniqueFd openTunFile(const std::string& name, short flags, bool emptyWhenRefused) {
  if (!base::isInterfaceName(name)) throw base::Error("invalid interface name " + base::goQuote(name));
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    throw base::wrapError("open /dev/net/tun", std::make_exception_ptr(base::systemError(errno)));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = flags;
  if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
    const int err = errno;
    if (err == EINVAL && emptyWhenRefused) return base::UniqueFd();
    throw base::wrapError("TUNSETIFF " + name, std::make_exception_ptr(base::systemError(err)));
  }
  return fd;
}

}  // namespace wireguard
