// Attribute walking bounded by the enclosing length at every step, so a malformed reply cannot make a
// reader leave the buffer it received.
#include "platform/netlink/attributes.hpp"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/base/error.hpp"

namespace netlink {

namespace {

const uint8_t* bounded(const uint8_t* at, const uint8_t* end) {
  const auto* attribute = reinterpret_cast<const nlattr*>(at);
  return mnl_attr_ok(attribute, static_cast<int>(end - at)) ? at : end;
}

}  // namespace

Attributes Attributes::of(const nlmsghdr& message, size_t headerSize) {
  const size_t payload = mnl_nlmsg_get_payload_len(&message);
  const size_t offset = MNL_ALIGN(headerSize);
  if (offset > payload) return Attributes(&message, 0);
  return Attributes(static_cast<const uint8_t*>(mnl_nlmsg_get_payload(&message)) + offset, payload - offset);
}

Attributes Attributes::in(const nlattr& nest) { return Attributes(payloadOf(nest), payloadLength(nest)); }

Attributes::Iterator::Iterator(const uint8_t* at, const uint8_t* end) : at_(bounded(at, end)), end_(end) {}

Attributes::Iterator& Attributes::Iterator::operator++() {
  const auto* next = reinterpret_cast<const uint8_t*>(mnl_attr_next(reinterpret_cast<const nlattr*>(at_)));
  at_ = next >= end_ ? end_ : bounded(next, end_);
  return *this;
}

uint16_t typeOf(const nlattr& attribute) { return mnl_attr_get_type(&attribute); }

size_t payloadLength(const nlattr& attribute) { return mnl_attr_get_payload_len(&attribute); }

const void* payloadOf(const nlattr& attribute) { return mnl_attr_get_payload(&attribute); }

void throwMalformed(const char* what) { throw base::systemError(EBADMSG, std::string("netlink reply: ") + what); }

const void* familyHeaderOf(const nlmsghdr& message, size_t size) {
  if (mnl_nlmsg_get_payload_len(&message) < size) throwMalformed("message too short");
  return mnl_nlmsg_get_payload(&message);
}

std::string stringValue(const nlattr& attribute) {
  const auto* text = static_cast<const char*>(payloadOf(attribute));
  const size_t length = payloadLength(attribute);
  return std::string(text, ::strnlen(text, length));
}

int familyOf(const base::IpAddress& address) { return address.is4() ? AF_INET : AF_INET6; }

void requireAddress(const base::IpAddress& address) {
  if (!address.valid()) throw base::systemError(EINVAL, "no IP address given");
}

std::optional<base::IpAddress> addressValue(int family, const nlattr& attribute) {
  const size_t length = payloadLength(attribute);
  if ((family == AF_INET && length == 4) || (family == AF_INET6 && length == 16)) {
    return base::IpAddress::fromBytes({static_cast<const uint8_t*>(payloadOf(attribute)), length});
  }
  return std::nullopt;
}

bool putAddress(nlmsghdr& message, size_t bufferSize, uint16_t type, const base::IpAddress& address) {
  return mnl_attr_put_check(&message, bufferSize, type, address.byteLength(), address.bytes().data());
}

}  // namespace netlink
