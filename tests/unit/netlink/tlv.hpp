// Netlink bytes written out by hand for tests: attributes, nests and generic-netlink messages built
// from the wire format's definition (4-byte aligned type-length-value, host byte order), and a reader
// that splits bytes back into attributes. Independent of the library under test.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tlv {

using Bytes = std::vector<uint8_t>;

template <class T>
Bytes raw(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

inline Bytes str(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

inline void pad(Bytes& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

inline Bytes attr(uint16_t type, const Bytes& payload) {
  // Sized once and filled: GCC 12 at -O3 takes an insert behind the 4-byte header for an access out
  // of bounds (a false -Warray-bounds).
  Bytes out(NLA_HDRLEN + payload.size());
  const nlattr header{static_cast<uint16_t>(out.size()), type};
  std::memcpy(out.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), out.begin() + NLA_HDRLEN);
  pad(out);
  return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes nest(uint16_t type, std::initializer_list<Bytes> children) {
  return attr(static_cast<uint16_t>(type | NLA_F_NESTED), joined(children));
}

// A generic-netlink message: nlmsghdr (sequence 0, port 0), genlmsghdr, then the attributes.
inline Bytes genlMessage(uint16_t type, uint16_t flags, uint8_t command, uint8_t version,
                         std::initializer_list<Bytes> attributes) {
  const Bytes body = joined(attributes);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  genlmsghdr genl{};
  genl.cmd = command;
  genl.version = version;
  Bytes out = raw(header);
  const Bytes g = raw(genl);
  out.insert(out.end(), g.begin(), g.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Attribute {
  uint16_t type;  // flags included
  Bytes payload;
  uint16_t kind() const { return static_cast<uint16_t>(type & NLA_TYPE_MASK); }
  bool nested() const { return (type & NLA_F_NESTED) != 0; }
};

inline std::vector<Attribute> split(const uint8_t* data, size_t length) {
  std::vector<Attribute> out;
  size_t at = 0;
  while (at + NLA_HDRLEN <= length) {
    nlattr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nla_len < NLA_HDRLEN || at + header.nla_len > length) break;
    out.push_back({header.nla_type, Bytes(data + at + NLA_HDRLEN, data + at + header.nla_len)});
    at += NLA_ALIGN(header.nla_len);
  }
  return out;
}

inline std::vector<Attribute> split(const Bytes& bytes) { return split(bytes.data(), bytes.size()); }

// The attributes of a generic-netlink message.
inline std::vector<Attribute> genlAttributes(const Bytes& message) {
  const size_t start = NLMSG_HDRLEN + GENL_HDRLEN;
  return split(message.data() + start, message.size() - start);
}

inline const nlmsghdr& header(const Bytes& message) { return *reinterpret_cast<const nlmsghdr*>(message.data()); }

}  // namespace tlv
