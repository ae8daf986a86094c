// TUNSETIFF on a fresh /dev/net/tun descriptor.
#include "platform/base/tun_device.hpp"

#include <fcntl.h>
#include <net/if.h>  // before linux/if.h, which then leaves out what the two share
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/interface_name.hpp"

namespace base {

UniqueFd openTunDevice(const std::string& name, short flags, bool emptyWhenRefused) {
  if (!isInterfaceName(name)) throw Error("invalid interface name " + goQuote(name));
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    throw wrapError("open /dev/net/tun", std::make_exception_ptr(systemError(errno)));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_flags = flags;
  if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) {
    const int err = errno;
    if (err == EINVAL && emptyWhenRefused) return UniqueFd();
    std::exception_ptr cause = std::make_exception_ptr(systemError(err));
    // The kernel's answer when the name is taken by a link of another kind or by a TUN device in use.
    if ((err == EINVAL || err == EBUSY) && ::if_nametoindex(name.c_str()) != 0) {
      cause = std::make_exception_ptr(wrapError("another interface has this name", cause));
    }
    throw wrapError("TUNSETIFF " + name, cause);
  }
  return fd;
}

}  // namespace base
