// DNS messages as the capture's DNS service reads and writes them: a program's query (its header and
// its one question), the responses made for it (addresses, NXDOMAIN, NODATA, SERVFAIL, REFUSED) echoing
// its ID, question and RD bit, queries sent upstream, and the A or AAAA records of an upstream reply.
// Everything read here may come from any program on the machine: lengths are checked before every read,
// names are bounded, and a compression pointer must point before the name that uses it, so a loop of
// pointers cannot exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ip_address.hpp"

namespace proxy {

inline constexpr uint16_t DnsTypeA = 1;
inline constexpr uint16_t DnsTypeAaaa = 28;
inline constexpr uint16_t DnsClassIn = 1;

enum class DnsRcode : uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

// The longest message the service reads or writes.
inline constexpr std::size_t MaxDnsMessage = 65535;
// The longest response a program that does not announce more (by EDNS) reads from a datagram.
inline constexpr std::size_t ClassicUdpLimit = 512;
// The datagram size the service announces in the EDNS records of its responses.
inline constexpr uint16_t OwnUdpPayload = 1232;

struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;  // as the header had them
  uint8_t opcode = 0;
  bool recursionDesired = false;
  // Lower case without the trailing dot; empty for the root. Only names of letters, digits, '-' and '_'
  // are read into text; a question naming anything else has `plainName` false and an empty name.
  std::string name;
  bool plainName = true;
  uint16_t type = 0;
  uint16_t qclass = 0;
  std::vector<uint8_t> question;  // the question's bytes as the program sent them (name, type, class)
  // The datagram size announced by an EDNS (OPT) record after the question; nothing without one.
  std::optional<uint16_t> ednsPayload;
};

// The longest response `query` may get in one datagram: 512 bytes, or what its EDNS record announces
// when that is more.
std::size_t udpResponseLimit(const DnsQuery& query);

// The query in `message`, or nothing when it is not one: shorter than a header, a response, not exactly
// one question, or a question that runs past the end or breaks the name rules (a label over 63 bytes, a
// name over 255, a pointer that does not point back, an unknown label kind). Of the records after the
// question only an EDNS record is looked for; records that do not parse end the search, not the query.
std::optional<DnsQuery> parseDnsQuery(std::span<const uint8_t> message);

struct DnsAddressRecord {
  base::IpAddress address;
  uint32_t ttl = 0;

  bool operator==(const DnsAddressRecord&) const = default;
};

// The response to `query`: its ID, opcode, RD bit and question, RA set, the code given and one answer a
// record (A for an IPv4 address, AAAA for an IPv6 one) named by a pointer to the question, and an EDNS
// record announcing OwnUdpPayload when the query had one. NOERROR without records is NODATA.
// `truncated` sets TC, telling the program to ask again over TCP.
std::vector<uint8_t> buildDnsResponse(const DnsQuery& query, DnsRcode rcode,
                                      std::span<const DnsAddressRecord> answers = {}, bool truncated = false);

// A recursive query for `name` (dotted, a trailing dot allowed) of `type`, class IN, with `id`.
// Nothing when the name cannot be written (an empty label, a label over 63 bytes, over 255 in all).
std::optional<std::vector<uint8_t>> buildDnsQuery(uint16_t id, std::string_view name, uint16_t type);

struct DnsReply {
  DnsRcode rcode = DnsRcode::NoError;
  std::vector<DnsAddressRecord> addresses;  // the answer section's records of the asked type, in order
};

// The reply in `message` to a question of `type` (A or AAAA): its code and the address records of that
// type in its answer section, whatever name they carry (a chain of CNAMEs ends at them). Nothing when
// the message is not a response or does not parse. A TTL with its top bit set counts as 0.
std::optional<DnsReply> parseDnsReply(std::span<const uint8_t> message, uint16_t type);

}  // namespace proxy
