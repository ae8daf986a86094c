// Reading and writing DNS messages with every length checked.
#include "platform/proxy/dns/dns_message.hpp"

#include <algorithm>

#include "platform/base/big_endian.hpp"

namespace proxy {
namespace {

constexpr std::size_t HeaderSize = 12;
constexpr std::size_t MaxLabel = 63;
constexpr std::size_t MaxName = 255;  // on the wire, the final zero length included
constexpr uint16_t TypeOpt = 41;
constexpr uint16_t FlagQr = 0x8000;
constexpr uint16_t FlagTc = 0x0200;
constexpr uint16_t FlagRd = 0x0100;
constexpr uint16_t FlagRa = 0x0080;

bool plainByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Walks the name at `offset`. Returns the offset just after the name where it starts (after the first
// pointer when it has one), or nothing. Every pointer must point before the start of the labels that
// lead to it (and after the header), so each jump goes strictly back and the walk ends. With `text`, the name is read into it
// (lower case, dotted) and `plain` says whether every byte was a host name's.
std::optional<std::size_t> walkName(std::span<const uint8_t> m, std::size_t offset, std::string* text, bool* plain) {
  std::size_t pos = offset;
  std::size_t segmentStart = offset;  // where the labels being read began
  std::optional<std::size_t> end;
  std::size_t wire = 0;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    const uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | m[pos + 1]);
      if (target < HeaderSize || target >= segmentStart) return std::nullopt;
      if (!end) end = pos + 2;
      pos = target;
      segmentStart = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;  // the extended and reserved label kinds
    wire += 1 + len;
    if (wire > MaxName) return std::nullopt;
    if (len == 0) return end ? *end : pos + 1;
    if (len > MaxLabel || pos + 1 + len > m.size()) return std::nullopt;
    if (text != nullptr) {
      if (!text->empty()) text->push_back('.');
      for (std::size_t i = 0; i < len; ++i) {
        const uint8_t c = m[pos + 1 + i];
        *plain = *plain && plainByte(c);
        text->push_back(lower(c));
      }
    }
    pos += 1 + len;
  }
}

// The offset after the record at `offset` (name, type, class, TTL, data), or nothing.
std::optional<std::size_t> skipRecord(std::span<const uint8_t> m, std::size_t offset) {
  const auto after = walkName(m, offset, nullptr, nullptr);
  if (!after || *after + 10 > m.size()) return std::nullopt;
  const std::size_t end = *after + 10 + base::loadBe16(m.data() + *after + 8);
  if (end > m.size()) return std::nullopt;
  return end;
}

// The datagram size of the first EDNS record among the records from `offset` on, the query's answer
// and authority records skipped; nothing when there is none or the records stop parsing before it.
std::optional<uint16_t> ednsPayload(std::span<const uint8_t> m, std::size_t offset) {
  const std::size_t skipped = std::size_t{base::loadBe16(m.data() + 6)} + base::loadBe16(m.data() + 8);
  const std::size_t additional = base::loadBe16(m.data() + 10);
  for (std::size_t i = 0; i < skipped + additional; ++i) {
    if (i >= skipped) {
      const auto name = walkName(m, offset, nullptr, nullptr);
      if (name && *name + 4 <= m.size() && base::loadBe16(m.data() + *name) == TypeOpt) {
        return base::loadBe16(m.data() + *name + 2);
      }
    }
    const auto next = skipRecord(m, offset);
    if (!next) return std::nullopt;
    offset = *next;
  }
  return std::nullopt;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

}  // namespace

std::optional<DnsQuery> parseDnsQuery(std::span<const uint8_t> message) {
  if (message.size() < HeaderSize || message.size() > MaxDnsMessage) return std::nullopt;
  DnsQuery q;
  q.id = base::loadBe16(message.data());
  q.flags = base::loadBe16(message.data() + 2);
  if ((q.flags & FlagQr) != 0 || base::loadBe16(message.data() + 4) != 1) return std::nullopt;
  q.opcode = static_cast<uint8_t>((q.flags >> 11) & 0x0F);
  q.recursionDesired = (q.flags & FlagRd) != 0;
  std::string name;
  bool plain = true;
  const auto after = walkName(message, HeaderSize, &name, &plain);
  if (!after || *after + 4 > message.size()) return std::nullopt;
  q.plainName = plain;
  if (plain) q.name = std::move(name);
  q.type = base::loadBe16(message.data() + *after);
  q.qclass = base::loadBe16(message.data() + *after + 2);
  q.question.assign(message.begin() + HeaderSize, message.begin() + static_cast<std::ptrdiff_t>(*after + 4));
  q.ednsPayload = ednsPayload(message, *after + 4);
  return q;
}

std::size_t udpResponseLimit(const DnsQuery& query) {
  return std::max<std::size_t>(ClassicUdpLimit, query.ednsPayload.value_or(0));
}

std::vector<uint8_t> buildDnsResponse(const DnsQuery& query, DnsRcode rcode, std::span<const DnsAddressRecord> answers,
                                      bool truncated) {
  std::vector<uint8_t> out;
  out.reserve(HeaderSize + query.question.size() + answers.size() * 28 + 11);
  put16(out, query.id);
  const uint16_t flags = static_cast<uint16_t>(FlagQr | (query.opcode & 0x0F) << 11 | (truncated ? FlagTc : 0) |
                                               (query.recursionDesired ? FlagRd : 0) | FlagRa |
                                               (static_cast<uint8_t>(rcode) & 0x0F));
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, query.ednsPayload ? 1 : 0);
  out.insert(out.end(), query.question.begin(), query.question.end());
  for (const auto& a : answers) {
    put16(out, 0xC000 | HeaderSize);
    put16(out, a.address.is4() ? DnsTypeA : DnsTypeAaaa);
    put16(out, DnsClassIn);
    put32(out, a.ttl);
    put16(out, static_cast<uint16_t>(a.address.byteLength()));
    out.insert(out.end(), a.address.bytes().begin(), a.address.bytes().begin() + static_cast<std::ptrdiff_t>(a.address.byteLength()));
  }
  if (query.ednsPayload) {
    out.push_back(0);  // the root
    put16(out, TypeOpt);
    put16(out, OwnUdpPayload);
    put32(out, 0);  // extended code, version 0, no flags
    put16(out, 0);
  }
  return out;
}

std::optional<std::vector<uint8_t>> buildDnsQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, FlagRd);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t wire = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > MaxLabel) return std::nullopt;
    wire += 1 + label.size();
    if (wire > MaxName) return std::nullopt;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // "a..": an empty last label
  }
  out.push_back(0);
  put16(out, type);
  put16(out, DnsClassIn);
  return out;
}

std::optional<DnsReply> parseDnsReply(std::span<const uint8_t> message, uint16_t type) {
  if (message.size() < HeaderSize) return std::nullopt;
  const uint16_t flags = base::loadBe16(message.data() + 2);
  if ((flags & FlagQr) == 0) return std::nullopt;
  DnsReply reply;
  reply.rcode = static_cast<DnsRcode>(flags & 0x0F);
  const std::size_t questions = base::loadBe16(message.data() + 4);
  const std::size_t answers = base::loadBe16(message.data() + 6);
  std::size_t pos = HeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    const auto after = walkName(message, pos, nullptr, nullptr);
    if (!after || *after + 4 > message.size()) return std::nullopt;
    pos = *after + 4;
  }
  for (std::size_t i = 0; i < answers; ++i) {
    const auto after = walkName(message, pos, nullptr, nullptr);
    if (!after || *after + 10 > message.size()) return std::nullopt;
    const uint8_t* r = message.data() + *after;
    const uint16_t rtype = base::loadBe16(r);
    const uint16_t rclass = base::loadBe16(r + 2);
    uint32_t ttl = base::loadBe32(r + 4);
    const std::size_t length = base::loadBe16(r + 8);
    const std::size_t data = *after + 10;
    if (data + length > message.size()) return std::nullopt;
    if (ttl & 0x80000000u) ttl = 0;
    if (rtype == type && rclass == DnsClassIn && ((type == DnsTypeA && length == 4) || (type == DnsTypeAaaa && length == 16))) {
      reply.addresses.push_back({base::IpAddress::fromBytes(message.subspan(data, length)), ttl});
    }
    pos = data + length;
  }
  return reply;
}

}  // namespace proxy
