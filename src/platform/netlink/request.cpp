// Request building on libmnl's checked appenders.
#include "platform/netlink/request.hpp"

#include <libmnl/libmnl.h>

#include <cerrno>

#include "platform/base/error.hpp"
#include "platform/netlink/attributes.hpp"

namespace netlink {

namespace {

void mustFit(bool fitted) {
  if (!fitted) throw base::systemError(EMSGSIZE, "netlink request too large");
}

}  // namespace

Request::Request(uint16_t type, uint16_t flags) : buffer_(Capacity) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer_.data());
  message->nlmsg_type = type;
  message->nlmsg_flags = flags;
}

void* Request::extraHeader(size_t size) {
  mustFit(header().nlmsg_len + MNL_ALIGN(size) <= buffer_.size());
  return mnl_nlmsg_put_extra_header(&header(), size);
}

void Request::put(uint16_t type, const void* data, size_t length) {
  mustFit(mnl_attr_put_check(&header(), buffer_.size(), type, length, data));
}

void Request::putString(uint16_t type, const std::string& text) {
  mustFit(mnl_attr_put_strz_check(&header(), buffer_.size(), type, text.c_str()));
}

void Request::putAddress(uint16_t type, const base::IpAddress& address) {
  mustFit(netlink::putAddress(header(), buffer_.size(), type, address));
}

nlattr* Request::beginNest(uint16_t type) {
  nlattr* nest = mnl_attr_nest_start_check(&header(), buffer_.size(), type);
  mustFit(nest != nullptr);
  return nest;
}

void Request::endNest(nlattr* nest) { mnl_attr_nest_end(&header(), nest); }

}  // namespace netlink
