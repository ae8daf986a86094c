// A netlink request being built: its header, its family header and its attributes in one bounded
// buffer, with every append checked against the room left.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace netlink {

class Request {
 public:
  // Requests here are small; a page holds any of them.
  static constexpr size_t Capacity = 4096;

  Request(uint16_t type, uint16_t flags);

  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(buffer_.data()); }

  // The zeroed family header (ifinfomsg, ifaddrmsg, rtmsg, genlmsghdr) right after the netlink header.
  template <class T>
  T& familyHeader() {
    return *static_cast<T*>(extraHeader(sizeof(T)));
  }

  // Appenders; each throws std::system_error EMSGSIZE when the attribute does not fit.
  void put(uint16_t type, const void* data, size_t length);
  void putU32(uint16_t type, uint32_t value) { put(type, &value, sizeof value); }
  void putString(uint16_t type, const std::string& text);  // with its terminating NUL
  void putAddress(uint16_t type, const base::IpAddress& address);
  nlattr* beginNest(uint16_t type);
  void endNest(nlattr* nest);

 private:
  void* extraHeader(size_t size);

  std::vector<uint8_t> buffer_;
};

}  // namespace netlink
