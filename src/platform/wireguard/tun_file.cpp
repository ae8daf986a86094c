// The adapter state that goes with a /dev/net/tun descriptor.
#include "platform/wireguard/tun_file.hpp"


namespace wireguard {

TunFile::TunFile(int fd, std::string name, int mtu) : file_(fd), name_(std::move(name)), mtu_(mtu) {
  events_.push(TunEvent::Up);
}

void TunFile::close() {
  events_.close();
  file_.close();
}

}  // namespace wireguard
