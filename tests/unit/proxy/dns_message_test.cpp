// The DNS service's message codec: queries read from what programs send (hostile ones included),
// responses that echo the query, queries for the upstream servers and the addresses of their replies.
#include "platform/proxy/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace proxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The braces build the string from two characters, not from a C string, so zero bytes stay in it.
// Bits above the low 16 are lost.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Twelve bytes: id, flags, then the question, answer, authority and additional counts, with
// authority fixed at 0. A question appended to it therefore starts at offset 12, which the
// compression pointers in these tests rely on. The counts are written as given and not checked
// against what follows, which lets a case lie about them.
std::string header(unsigned id, unsigned flags, unsigned qd, unsigned an = 0, unsigned ar = 0) {
  return be16(id) + be16(flags) + be16(qd) + be16(an) + be16(0) + be16(ar);
}

// An EDNS record announcing `payload`.
std::string opt(unsigned payload) { return std::string(1, '\0') + be16(41) + be16(payload) + std::string(4, '\0') + be16(0); }

// "a.b" as length-prefixed labels with the final zero.
std::string wireName(const std::string& dotted) {
  // "a.test" becomes 01 'a' 04 't' 'e' 's' 't' 00. A single trailing dot adds nothing, since the
  // loop ends once start reaches the end of the text. Label lengths are not limited here.
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    const std::size_t dot = dotted.find('.', start);
    const std::string label = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    out += static_cast<char>(label.size()) + label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}

std::string question(const std::string& name, unsigned type) { return wireName(name) + be16(type) + be16(1); }

TEST(DnsMessage, ReadsAQueryAndEchoesItInResponses) {
  // The mixed case separates two fields: name is lowercased for matching, while question keeps the
  // bytes as sent, type and class included, so that a response can echo them unchanged.
  const std::string q = question("WWW.Example.TEST", DnsTypeA);
  const auto query = parseDnsQuery(bytes(header(0xBEEF, 0x0100, 1) + q));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->id, 0xBEEF);
  EXPECT_TRUE(query->recursionDesired);
  EXPECT_EQ(query->name, "www.example.test");
  EXPECT_TRUE(query->plainName);
  EXPECT_EQ(query->type, DnsTypeA);
  EXPECT_EQ(query->qclass, DnsClassIn);
  EXPECT_EQ(query->question, bytes(q));
  EXPECT_EQ(query->ednsPayload, std::nullopt);

  // One address of each family, though the query asks for type A: the record type written follows
  // the address, not the question.
  const DnsAddressRecord answers[] = {{base::parseIpAddress("198.18.0.7"), 1}, {base::parseIpAddress("2001:db8::9"), 300}};
  const Bytes full = buildDnsResponse(*query, DnsRcode::NoError, answers);
  // The two top bits mark a compression pointer and the rest is the offset, 12, where the
  // question's name begins.
  const std::string pointer = be16(0xC00C);
  // Each record is the name pointer, type, class, TTL as two 16-bit halves, data length and data.
  // The explicit length 4 is needed because the IPv4 bytes contain a zero, at which a plain
  // literal would end.
  const std::string records = pointer + be16(1) + be16(1) + be16(0) + be16(1) + be16(4) + std::string("\xC6\x12\x00\x07", 4) +
                              pointer + be16(28) + be16(1) + be16(0) + be16(300) + be16(16) +
                              std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x09";
  // 0x8180 is response (0x8000), recursion desired (0x0100) and recursion available (0x0080).
  EXPECT_EQ(full, bytes(header(0xBEEF, 0x8180, 1, 2) + q + records));

  struct Case {
    DnsRcode rcode;
    bool truncated;
    unsigned flags;
  };
  // The response code fills the low four bits, so NXDOMAIN, 3, turns 0x8180 into 0x8183, and
  // truncation adds 0x0200, giving 0x8380. None of these carries an answer, so the message ends
  // after the question.
  for (const Case& c : {Case{DnsRcode::NoError, false, 0x8180}, Case{DnsRcode::NxDomain, false, 0x8183},
                        Case{DnsRcode::ServFail, false, 0x8182}, Case{DnsRcode::Refused, false, 0x8185},
                        Case{DnsRcode::NoError, true, 0x8380}}) {
    EXPECT_EQ(buildDnsResponse(*query, c.rcode, {}, c.truncated), bytes(header(0xBEEF, c.flags, 1) + q)) << int(c.rcode);
  }
  // Without RD asked for, none is echoed.
  auto plain = *query;
  plain.recursionDesired = false;
  EXPECT_EQ(buildDnsResponse(plain, DnsRcode::NoError), bytes(header(0xBEEF, 0x8080, 1) + q));
  // A query with EDNS gets an EDNS record of the service's own.
  auto edns = *query;
  // The client's 4096 is not echoed: the response announces 1232 and counts one additional record.
  edns.ednsPayload = 4096;
  EXPECT_EQ(buildDnsResponse(edns, DnsRcode::NoError, answers), bytes(header(0xBEEF, 0x8180, 1, 2, 1) + q + records + opt(1232)));
}

TEST(DnsMessage, ReadsTheDatagramSizeThatEdnsAnnounces) {
  const std::string q = question("a.test", DnsTypeA);
  const std::string record = wireName("a.test") + be16(1) + be16(1) + be16(0) + be16(1) + be16(4) + "abcd";
  // The limit is the announced payload raised to at least 512. In the cut-short case the record
  // stops after its class, so the reader takes its TTL and length from the EDNS bytes that follow:
  // the length becomes 0x7800, far past the end, and no EDNS is found.
  const struct {
    const char* what;
    std::string message;
    std::optional<uint16_t> payload;
    std::size_t limit;
  } cases[] = {
      {"no EDNS", header(1, 0, 1) + q, std::nullopt, 512},
      {"EDNS", header(1, 0, 1, 0, 1) + q + opt(4096), 4096, 4096},
      {"EDNS announcing less than 512", header(1, 0, 1, 0, 1) + q + opt(100), 100, 512},
      {"EDNS after an answer and another additional record", header(1, 0, 1, 1, 2) + q + record + record + opt(1400), 1400, 1400},
      {"EDNS after a record cut short", header(1, 0, 1, 0, 2) + q + record.substr(0, 12) + opt(1400), std::nullopt, 512},
      {"EDNS counted but missing", header(1, 0, 1, 0, 1) + q, std::nullopt, 512},
  };
  for (const auto& c : cases) {
    const auto query = parseDnsQuery(bytes(c.message));
    // Trouble after the question does not make the query unreadable; it just counts as one without
    // EDNS.
    ASSERT_TRUE(query) << c.what;
    EXPECT_EQ(query->ednsPayload, c.payload) << c.what;
    EXPECT_EQ(udpResponseLimit(*query), c.limit) << c.what;
  }
}

TEST(DnsMessage, NamesBeyondHostNamesAreNotReadIntoText) {
  // The first label holds a dot, so as text it would look like the three labels of "a.b.test". The
  // length 10 keeps the final zero in the string, and the split literal stops the hex escape from
  // swallowing the 'a'.
  const auto query = parseDnsQuery(bytes(header(1, 0, 1) + std::string("\x03" "a.b\x04test\x00", 10) + be16(1) + be16(1)));
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->plainName);
  EXPECT_EQ(query->name, "");
  // The root is a name, the empty one.
  const auto root = parseDnsQuery(bytes(header(2, 0, 1) + std::string(1, '\0') + be16(2) + be16(1)));
  // Both queries have an empty name, so plainName is what tells the root from a name that could
  // not be turned into text.
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->plainName);
  EXPECT_EQ(root->name, "");
}

TEST(DnsMessage, RefusesWhatIsNotAWellFormedQuery) {
  // 0x40 is one more than the largest label length, 0x3F, and its top bits no longer mark a plain
  // label.
  const std::string longLabel = std::string(1, '\x40') + std::string(64, 'a') + std::string(1, '\0');
  // Each label is legal by itself at 64 bytes with its length, but four of them and the zero make
  // 257, so the total is what gets refused.
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += std::string(1, '\x3F') + std::string(63, 'a');  // 256 bytes with the zero
  longName += std::string(1, '\0');
  // The forward pointer sits at offset 14 and names offset 16, a valid zero byte, so its direction
  // is the reason to refuse it. The pointer to itself would never end if followed.
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"shorter than a header", header(1, 0, 1).substr(0, 11)},
      {"a response", header(1, 0x8000, 1) + question("a.test", 1)},
      {"no question", header(1, 0, 0)},
      {"two questions", header(1, 0, 2) + question("a.test", 1) + question("b.test", 1)},
      {"name without its end", header(1, 0, 1) + "\x01" "a"},
      {"no type and class", header(1, 0, 1) + wireName("a.test") + be16(1)},
      {"a label over 63 bytes", header(1, 0, 1) + longLabel + be16(1) + be16(1)},
      {"a name over 255 bytes", header(1, 0, 1) + longName + be16(1) + be16(1)},
      {"a pointer to itself", header(1, 0, 1) + be16(0xC00C) + be16(1) + be16(1)},
      {"a pointer forward", header(1, 0, 1) + "\x01" "a" + be16(0xC010) + std::string(1, '\0') + be16(1) + be16(1)},
      {"a pointer into the header", header(1, 0, 1) + be16(0xC002) + be16(1) + be16(1)},
      {"a pointer cut short", header(1, 0, 1) + "\xC0"},
      {"an extended label kind", header(1, 0, 1) + "\x41" + std::string(8, 'x') + std::string(1, '\0') + be16(1) + be16(1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDnsQuery(bytes(c.message))) << c.what;
}

TEST(DnsMessage, BuildsUpstreamQueries) {
  // One trailing dot is accepted and leaves no empty label in the encoded name.
  EXPECT_EQ(buildDnsQuery(0, "web.test.", DnsTypeAaaa), bytes(header(0, 0x0100, 1) + question("web.test", 28)));
  EXPECT_EQ(buildDnsQuery(7, "web.test", DnsTypeA), bytes(header(7, 0x0100, 1) + question("web.test", 1)));
  const std::string label63(63, 'a');
  // Three labels take 64 bytes each, the last 62, and the zero one more: 255. The last bad name
  // below is one byte longer.
  EXPECT_TRUE(buildDnsQuery(0, label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), 1));  // 255 bytes
  for (const std::string& bad : std::vector<std::string>{"a..test", ".a", "a.test..", std::string(64, 'a'),
                                label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a')}) {
    EXPECT_FALSE(buildDnsQuery(0, bad, 1)) << bad;
  }
}

TEST(DnsMessage, ReadsTheAddressesOfAReply) {
  const std::string q = question("www.web.test", 1);
  // A CNAME to a name written with a pointer into the question, then the A records of its target.
  const std::string cname = be16(0xC00C) + be16(5) + be16(1) + be16(0) + be16(60) + be16(6) + "\x03" "cdn" + be16(0xC010);
  const std::string target = be16(0xC02A);  // the CNAME's data, "cdn.web.test"
  // The TTL comes in halves so that a case can set its top bit: 0x8000 and 5 make 0x80000005,
  // which must be read as 0.
  auto a = [&](const std::string& ip4, unsigned ttlHigh, unsigned ttlLow) {
    return target + be16(1) + be16(1) + be16(ttlHigh) + be16(ttlLow) + be16(4) + ip4;
  };
  const std::string aaaa = target + be16(28) + be16(1) + be16(0) + be16(30) + be16(16) + std::string(16, '\x01');
  const std::string reply = header(0, 0x8180, 1, 4) + q + cname + a(std::string("\xC0\x00\x02\x01", 4), 0, 120) +
                            a(std::string("\xC0\x00\x02\x02", 4), 0x8000, 5) + aaaa;
  const auto read = parseDnsReply(bytes(reply), DnsTypeA);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rcode, DnsRcode::NoError);
  const std::vector<DnsAddressRecord> expected{{base::parseIpAddress("192.0.2.1"), 120}, {base::parseIpAddress("192.0.2.2"), 0}};
  EXPECT_EQ(read->addresses, expected);
  // The same bytes read for the other type yield the one IPv6 address: records of a type not asked
  // for are passed over, not refused.
  const auto six = parseDnsReply(bytes(reply), DnsTypeAaaa);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->addresses.size(), 1u);
  EXPECT_EQ(six->addresses[0].address.toString(), "101:101:101:101:101:101:101:101");

  // A reply that reports an error still parses, so the caller gets the code with an empty list and
  // can tell it from a broken message.
  const auto nx = parseDnsReply(bytes(header(0, 0x8183, 1) + q), DnsTypeA);
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->rcode, DnsRcode::NxDomain);
  EXPECT_TRUE(nx->addresses.empty());

  // A fault anywhere refuses the whole reply: the cut answer is the last, an AAAA record, yet the
  // intact A records before it are not returned. In the loop case the record's name points at its
  // own offset, 12 + 18 = 30.
  const struct {
    const char* what;
    std::string message;
  } broken[] = {
      {"a query", header(0, 0x0100, 1) + q},
      {"an answer cut short", reply.substr(0, reply.size() - 1)},
      {"more answers than written", header(0, 0x8180, 1, 5) + q + cname},
      {"a record's data past the end", header(0, 0x8180, 1, 1) + q + target + be16(1) + be16(1) + be16(0) + be16(1) + be16(40) + "ab"},
      {"a pointer loop in an answer", header(0, 0x8180, 1, 1) + q + be16(0xC000 | (12 + static_cast<unsigned>(q.size()))) + be16(1) + be16(1) + be16(0) + be16(1) + be16(4) + "abcd"},
  };
  for (const auto& c : broken) EXPECT_FALSE(parseDnsReply(bytes(c.message), DnsTypeA)) << c.what;
}

}  // namespace
}  // namespace proxy
