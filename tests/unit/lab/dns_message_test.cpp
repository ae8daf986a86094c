// The lab's DNS message codec in this process: queries read from hostile bytes (short, compressed,
// looping, oversized), names written from text, and answers kept within a DNS message's size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dns/message.hpp"
#include "dns_wire.hpp"

namespace labtest {
namespace {

namespace dns = lab::dns;
using dns::Rcode;

// A query whose question name is given in wire form as it is, followed by type A, class IN and
// enough zero bytes that a pointer or reserved label kind misread as a label's length still fits.
std::string rawNameQuery(const std::string& wireName) {
  return wireHeader(7, 0x0100, 1) + wireName + std::string("\x00\x01\x00\x01", 4) + std::string(256, '\0');
}

// One label in wire form: its length, then that many of `fill`.
std::string label(std::size_t length, char fill = 'a') {
  return std::string(1, static_cast<char>(length)) + std::string(length, fill);
}

struct ParseCase {
  std::string what;
  std::string message;
  bool dns = true;  // false: too short to be answered at all
  Rcode problem = Rcode::NoError;
  std::string questionName;  // wire form, when the question is read
};

TEST(DnsMessage, ReadsQueriesAndRefusesMalformedOnes) {
  const std::string plain = wireQuery(0x1234, "example.test", QueryA);
  // An EDNS OPT record after the question, as dig and curl send it.
  std::string withOpt = plain + std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  withOpt[11] = 1;
  std::string response = plain;
  response[2] = static_cast<char>(response[2] | 0x80);
  std::string status = plain;
  status[2] = static_cast<char>(status[2] | (2 << 3));
  const std::string longest = label(63) + label(63) + label(63) + label(61) + std::string(1, '\0');
  const std::string tooLong = label(63) + label(63) + label(63) + label(62) + std::string(1, '\0');
  ASSERT_EQ(longest.size(), 255u);

  const std::vector<ParseCase> cases = {
      {"empty", "", false},
      {"a header cut short", plain.substr(0, 11), false},
      {"a standard query", plain, true, Rcode::NoError, std::string("\x07" "example\x04test\x00", 14)},
      {"an OPT record after the question", withOpt, true, Rcode::NoError,
       std::string("\x07" "example\x04test\x00", 14)},
      {"a response", response, true, Rcode::FormErr},
      {"no question", wireHeader(1, 0x0100, 0), true, Rcode::FormErr},
      {"two questions", wireHeader(1, 0x0100, 2) + plain.substr(12) + plain.substr(12), true, Rcode::FormErr},
      {"another opcode", status, true, Rcode::NotImp},
      {"a header alone", wireHeader(1, 0x0100, 1), true, Rcode::FormErr},
      {"a name cut short", plain.substr(0, 18), true, Rcode::FormErr},
      {"type and class cut short", plain.substr(0, plain.size() - 1), true, Rcode::FormErr},
      {"a pointer to itself", rawNameQuery(std::string("\xC0\x0C", 2)), true, Rcode::FormErr},
      {"a label, then a pointer back to it", rawNameQuery(std::string("\x01" "a\xC0\x0C", 4)), true, Rcode::FormErr},
      {"a pointer into the header", rawNameQuery(std::string("\xC0\x02", 2)), true, Rcode::FormErr},
      {"a reserved label kind", rawNameQuery(std::string("\x41" "a", 2) + std::string(1, '\0')), true,
       Rcode::FormErr},
      {"a label of 63 bytes", rawNameQuery(label(63) + std::string(1, '\0')), true, Rcode::NoError,
       label(63) + std::string(1, '\0')},
      {"a label of 64 bytes", rawNameQuery(label(64) + std::string(1, '\0')), true, Rcode::FormErr},
      {"a name of 255 bytes", rawNameQuery(longest), true, Rcode::NoError, longest},
      {"a name of 256 bytes", rawNameQuery(tooLong), true, Rcode::FormErr},
      {"labels without an end", wireHeader(1, 0, 1) + std::string(400, '\x01'), true, Rcode::FormErr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto query = dns::parseQuery(c.message);
    ASSERT_EQ(query.has_value(), c.dns);
    if (!query) continue;
    EXPECT_EQ(query->problem, c.problem);
    EXPECT_EQ(query->question.has_value(), !c.questionName.empty());
    if (query->question) {
      EXPECT_EQ(query->question->name, c.questionName);
      EXPECT_EQ(query->question->type, QueryA);
      EXPECT_EQ(query->question->klass, ClassIn);
    }
  }
}

TEST(DnsMessage, WritesNamesFromText) {
  const std::string longestText = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                  "." + std::string(61, 'd');
  ASSERT_EQ(longestText.size(), 253u);
  const struct {
    std::string text;
    std::optional<std::string> wire;
  } cases[] = {
      {"example.test", std::string("\x07" "example\x04test\x00", 14)},
      {"Example.TEST.", std::string("\x07" "Example\x04TEST\x00", 14)},
      {".", std::string(1, '\0')},
      {"", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.b..", std::nullopt},
      {std::string(63, 'x'), label(63, 'x') + std::string(1, '\0')},
      {std::string(64, 'x'), std::nullopt},
      {longestText, label(63, 'a') + label(63, 'b') + label(63, 'c') + label(61, 'd') + std::string(1, '\0')},
      {longestText + "d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dns::encodeName(c.text), c.wire);
  }
}

TEST(DnsMessage, AnswersEchoTheQueryAndStayWithinAMessage) {
  const auto query = dns::parseQuery(wireQuery(0xBEEF, "Mixed.Case.test", QueryAaaa, ClassIn, false));
  ASSERT_TRUE(query && query->question);
  const std::string address = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  const DnsAnswer answer = readAnswer(dns::encodeResponse(*query, Rcode::NoError, {address, address}, 90));
  EXPECT_EQ(answer.id, 0xBEEF);
  EXPECT_TRUE(answer.response);
  EXPECT_TRUE(answer.recursionAvailable);
  EXPECT_FALSE(answer.recursionDesired);
  EXPECT_EQ(answer.rcode, 0);
  EXPECT_EQ(answer.questionName, "Mixed.Case.test");
  EXPECT_EQ(answer.addresses, (std::vector<std::string>{"2001:db8::1", "2001:db8::1"}));
  EXPECT_EQ(answer.ttls, (std::vector<std::uint32_t>{90, 90}));

  // A query that could not be read is answered with its ID and no question.
  const auto bad = dns::parseQuery(wireHeader(0x0102, 0x0100, 2));
  ASSERT_TRUE(bad);
  const DnsAnswer refused = readAnswer(dns::encodeResponse(*bad, bad->problem, {}, 90));
  EXPECT_EQ(refused.id, 0x0102);
  EXPECT_EQ(refused.rcode, 1);
  EXPECT_EQ(refused.questions, 0);
  EXPECT_TRUE(refused.recursionDesired);

  // 2400 AAAA records would take 67,200 bytes.
  EXPECT_THROW(dns::encodeResponse(*query, Rcode::NoError, std::vector<std::string>(2400, address), 90),
               std::length_error);
  EXPECT_EQ(dns::encodeResponse(*query, Rcode::NoError, std::vector<std::string>(2000, address), 90).size(),
            12 + 17 + 4 + 2000u * 28);
}

}  // namespace
}  // namespace labtest
