// Reading and writing netlink attributes on top of libmnl: a checked range over the attributes of a
// message or a nest, typed reads that refuse a payload of the wrong size, and IP addresses as attributes.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/base/ip_address.hpp"

namespace netlink {

// The attributes in `length` bytes at `data`; iteration stops at the first one whose length does not fit
// in what is left.
class Attributes {
 public:
  Attributes(const void* data, size_t length) : data_(static_cast<const uint8_t*>(data)), length_(length) {}
  // The attributes of `message` after its fixed family header of `headerSize` bytes.
  static Attributes of(const nlmsghdr& message, size_t headerSize);
  // The attributes inside the nest `nest`.
  static Attributes in(const nlattr& nest);

  class Iterator {
   public:
    Iterator(const uint8_t* at, const uint8_t* end);
    const nlattr& operator*() const { return *reinterpret_cast<const nlattr*>(at_); }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const uint8_t* at_;
    const uint8_t* end_;
  };

  Iterator begin() const { return Iterator(data_, data_ + length_); }
  Iterator end() const { return Iterator(data_ + length_, data_ + length_); }

 private:
  const uint8_t* data_;
  size_t length_;
};

// The attribute's type without the NLA_F_NESTED and NLA_F_NET_BYTEORDER flags.
uint16_t typeOf(const nlattr& attribute);
size_t payloadLength(const nlattr& attribute);
const void* payloadOf(const nlattr& attribute);

// Throws std::system_error EBADMSG saying that a reply could not be read.
[[noreturn]] void throwMalformed(const char* what);

// The family header (ifinfomsg, rtmsg, genlmsghdr...) of a received message; throws (throwMalformed)
// when the message is too short to hold one.
const void* familyHeaderOf(const nlmsghdr& message, size_t size);
template <class T>
const T& familyHeaderOf(const nlmsghdr& message) {
  return *static_cast<const T*>(familyHeaderOf(message, sizeof(T)));
}

// The attribute's payload as a T; throws (throwMalformed) unless it is exactly sizeof(T) bytes.
template <class T>
T fixedValue(const nlattr& attribute) {
  if (payloadLength(attribute) != sizeof(T)) throwMalformed("attribute of the wrong size");
  T value;
  std::memcpy(&value, payloadOf(attribute), sizeof(T));
  return value;
}

// A NUL-terminated string attribute (the terminator is not required).
std::string stringValue(const nlattr& attribute);

// AF_INET or AF_INET6 for an IPv4 or IPv6 address.
int familyOf(const base::IpAddress& address);

// Throws std::system_error EINVAL for the unknown address (neither IPv4 nor IPv6).
void requireAddress(const base::IpAddress& address);

// The address held by an attribute of family `family` (4 or 16 bytes); nothing for another family or a
// payload of another size.
std::optional<base::IpAddress> addressValue(int family, const nlattr& attribute);

// Appends the address's 4 or 16 bytes as attribute `type`; false when `bufferSize` leaves no room.
bool putAddress(nlmsghdr& message, size_t bufferSize, uint16_t type, const base::IpAddress& address);

}  // namespace netlink
