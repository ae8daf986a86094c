// What both TUN adapters share: the /dev/net/tun descriptor attached to an interface, its name and MTU,
// and the event queue.
#pragma once

#include <string>

#include "platform/base/files.hpp"
#include "platform/wireguard/tun.hpp"

namespace wireguard {

// An adapter over a /dev/net/tun descriptor; it reports Up from the start.
class TunFile : public Tun {
 public:
  const std::string& name() const override { return name_; }
  int mtu() const override { return mtu_; }
  int file() const override { return file_.fd(); }
  TunEvents& events() override { return events_; }
  void close() override;

 protected:
  TunFile(int fd, std::string name, int mtu);

  PollableFd file_;

 private:
  std::string name_;
  int mtu_;
  TunEvents events_;
};

}  // namespace wireguard
