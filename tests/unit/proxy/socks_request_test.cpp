// SOCKS5 and SOCKS4/4a parsing and encoding: every message form, each delivered whole and a byte at a
// time, truncated, and the malformed variants a client or an attacker might send.
#include <gtest/gtest.h>

#include <string>

#include "parse_feed.hpp"
#include "platform/proxy/protocol/socks_request.hpp"

namespace {

using proxy::ParseStatus;
using proxytest::asBytes;

// Taking ints lets rows write values such as 0xff without a narrowing error, and the string keeps
// zero bytes, which most of these messages contain.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Any status other than NeedMore and Done is shown as invalid.
const char* statusName(ParseStatus s) {
  return s == ParseStatus::NeedMore ? "need-more" : s == ParseStatus::Done ? "done" : "invalid";
}

// Turns a result into one line, so a table row can check status, byte count and contents together.
// For an unfinished or invalid message only the reason follows the status; with no reason the text
// ends in a space, which is why rows expect "need-more " with one.
std::string describeRequest(const proxy::ParseResult<proxy::SocksRequest>& r) {
  if (r.status != ParseStatus::Done) return std::string(statusName(r.status)) + " " + r.reason;
  // The address kind is printed because a literal sent as a name has to come out as "ip", which
  // the destination text alone would not prove.
  return "done " + std::to_string(r.consumed) + " cmd=" + std::to_string(static_cast<int>(r.value.command)) + " " +
         (r.value.destination.isName() ? "name " : "ip ") + r.value.destination.toString() +
         (r.value.userId.empty() ? "" : " user=" + r.value.userId);
}

// Adds the reply code that goes with a refusal: 1 is a general failure, 7 an unsupported command
// and 8 an unsupported address type. It is left out for results that are not invalid.
std::string describeSocks5(const proxy::Socks5RequestResult& r) {
  std::string d = describeRequest(r);
  if (r.invalid()) d += " rep=" + std::to_string(static_cast<int>(r.reply));
  return d;
}

// Shared by the table tests below; each compares `expected` with the text from its own describing
// function.
struct Row {
  const char* name;
  std::string input;
  std::string expected;  // describe() of the result for the whole input
};

TEST(SocksRequest, Socks5Greeting) {
  auto describe = [](const proxy::ParseResult<proxy::Socks5Greeting>& r) {
    if (r.status != ParseStatus::Done) return std::string(statusName(r.status)) + " " + r.reason;
    return "done " + std::to_string(r.consumed) + (r.value.noAuthOffered ? " no-auth" : " no-acceptable");
  };
  // A greeting is the version, the number of methods and the methods. It is done only when all
  // announced methods are in, so {5, 2, 0} still waits although no-auth was seen. Offering only
  // other methods is a valid greeting, which leaves the refusal to the method reply. When a
  // request follows at once, 3 bytes are consumed and the other four are left for the next parser.
  const Row rows[] = {
      {"no-auth only", bytes({5, 1, 0}), "done 3 no-auth"},
      {"no-auth among others", bytes({5, 3, 2, 0x80, 0}), "done 5 no-auth"},
      {"only user/password", bytes({5, 1, 2}), "done 3 no-acceptable"},
      {"request follows at once", bytes({5, 1, 0, 5, 1, 0, 1}), "done 3 no-auth"},
      {"truncated methods", bytes({5, 2, 0}), "need-more "},
      {"no methods", bytes({5, 0}), "invalid no authentication method offered"},
      {"wrong version", bytes({4, 1, 0}), "invalid not SOCKS5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(proxy::parseSocks5Greeting(asBytes(row.input))), row.expected);
    // The same input and describing function go to the byte-wise check, so a parser that decides
    // too early or depends on how the data is split shows up here.
    proxytest::expectSameWhenFedByteByByte(
        [](auto b) { return proxy::parseSocks5Greeting(b); }, row.input, describe);
  }
}

TEST(SocksRequest, Socks5Request) {
  // Twelve bytes with the final dot, so the row has length byte 12 and consumes 4 + 1 + 12 + 2 =
  // 19.
  const std::string name = "Example.COM.";
  // The largest length one byte can state, and still more than the 253 a name may have.
  const std::string longName(255, 'a');
  const Row rows[] = {
      {"connect IPv4", bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), "done 10 cmd=1 ip 192.0.2.1:80"},
      {"bind IPv6", bytes({5, 2, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
       "done 22 cmd=2 ip [2001:db8::1]:8080"},
      {"udp associate any", bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), "done 10 cmd=3 ip 0.0.0.0:0"},
      {"name lower-cased, dot dropped", bytes({5, 1, 0, 3, 12}) + name + bytes({1, 0xbb}),
       "done 19 cmd=1 name example.com:443"},
      {"name past the longest", bytes({5, 1, 0, 3, 255}) + longName + bytes({0, 80}), "invalid invalid domain name rep=1"},
      {"name that is an IPv4 literal", bytes({5, 1, 0, 3, 9}) + "192.0.2.7" + bytes({0, 22}),
       "done 16 cmd=1 ip 192.0.2.7:22"},
      {"name that is an IPv6 literal", bytes({5, 1, 0, 3, 11}) + "2001:DB8::5" + bytes({0, 22}),
       "done 18 cmd=1 ip [2001:db8::5]:22"},
      {"data after the request", bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}) + "GET /", "done 10 cmd=1 ip 10.0.0.1:80"},
      // Every spelling of an IPv4 address is that address.
      {"IPv4-mapped IPv6", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2, 0, 80}),
       "done 22 cmd=1 ip 127.0.0.2:80"},
      {"name that is a mapped address", bytes({5, 1, 0, 3, 13}) + "::ffff:7f00:2" + bytes({0, 80}), "done 20 cmd=1 ip 127.0.0.2:80"},
      {"name with zeros in front", bytes({5, 1, 0, 3, 15}) + "127.000.000.002" + bytes({0, 80}), "done 22 cmd=1 ip 127.0.0.2:80"},
      {"name of one number", bytes({5, 1, 0, 3, 10}) + "2130706434" + bytes({0, 80}), "done 17 cmd=1 ip 127.0.0.2:80"},
      {"name in hexadecimal", bytes({5, 1, 0, 3, 6}) + "0x7f.1" + bytes({0, 80}), "done 13 cmd=1 ip 127.0.0.1:80"},
      {"name that is a short address", bytes({5, 1, 0, 3, 6}) + "127.1." + bytes({0, 80}), "done 13 cmd=1 ip 127.0.0.1:80"},
      {"name ending in digits that is no address", bytes({5, 1, 0, 3, 9}) + "1.2.3.256" + bytes({0, 80}),
       "invalid invalid domain name rep=1"},
      {"empty name", bytes({5, 1, 0, 3, 0, 0, 80}), "invalid empty domain name rep=1"},
      {"name of a dot", bytes({5, 1, 0, 3, 1, '.', 0, 80}), "invalid invalid domain name rep=1"},
      {"name with a NUL", bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), "invalid invalid domain name rep=1"},
      {"name with an empty label", bytes({5, 1, 0, 3, 4, 'a', '.', '.', 'b', 0, 80}), "invalid invalid domain name rep=1"},
      {"IPv6 literal with a zone", bytes({5, 1, 0, 3, 9}) + "fe80::1%2" + bytes({0, 80}),
       "invalid invalid domain name rep=1"},
      {"unknown command", bytes({5, 9, 0, 1, 1, 2, 3, 4, 0, 80}), "invalid unknown command 9 rep=7"},
      {"unknown address type", bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), "invalid unknown address type 2 rep=8"},
      {"wrong version", bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "invalid not SOCKS5 rep=1"},
      {"truncated port", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0}), "need-more "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describeSocks5(proxy::parseSocks5Request(asBytes(row.input))), row.expected);
    proxytest::expectSameWhenFedByteByByte(
        [](auto b) { return proxy::parseSocks5Request(b); }, row.input, describeSocks5);
  }
  // The longest name accepted: 253 bytes.
  std::string labels;
  // Three times 62 letters and a dot make 189 bytes, and the 64 below bring the name to exactly
  // 253.
  for (int i = 0; i < 3; ++i) labels += std::string(62, 'b') + ".";
  labels += std::string(64, 'c');
  const auto r = proxy::parseSocks5Request(asBytes(bytes({5, 1, 0, 3, 253}) + labels + bytes({0, 80})));
  // Fatal, because the value means something only when parsing is done.
  ASSERT_TRUE(r.done()) << r.reason;
  // The name is already lower case and has no final dot, so it must come back unchanged.
  EXPECT_EQ(r.value.destination.host, labels);
}

TEST(SocksRequest, Socks4Request) {
  // 255 bytes is the longest user id accepted. The row that adds one more "u" is refused, even
  // though its terminating zero is present.
  const std::string user255(255, 'u');
  const std::string name255(255, 'n');
  const Row rows[] = {
      {"connect", bytes({4, 1, 0, 80, 192, 0, 2, 1}) + "alice" + bytes({0}), "done 14 cmd=1 ip 192.0.2.1:80 user=alice"},
      {"bind, no user id", bytes({4, 2, 0x1f, 0x90, 10, 0, 0, 1, 0}), "done 9 cmd=2 ip 10.0.0.1:8080"},
      {"address 0.0.0.0 is not 4a", bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}), "done 9 cmd=1 ip 0.0.0.0:80"},
      {"4a name", bytes({4, 1, 1, 0xbb, 0, 0, 0, 1, 0}) + "WWW.Example.org" + bytes({0}),
       "done 25 cmd=1 name www.example.org:443"},
      {"4a name that is an address", bytes({4, 1, 0, 80, 0, 0, 0, 9}) + "u" + bytes({0}) + "10.1.2.3" + bytes({0}),
       "done 19 cmd=1 ip 10.1.2.3:80 user=u"},
      {"4a name that is a mapped address", bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "::ffff:127.0.0.2" + bytes({0}),
       "done 26 cmd=1 ip 127.0.0.2:80"},
      {"4a name that is a short address", bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "0x7f.2" + bytes({0}),
       "done 16 cmd=1 ip 127.0.0.2:80"},
      {"longest user id", bytes({4, 1, 0, 80, 1, 2, 3, 4}) + user255 + bytes({0}),
       "done 264 cmd=1 ip 1.2.3.4:80 user=" + user255},
      {"user id too long", bytes({4, 1, 0, 80, 1, 2, 3, 4}) + user255 + "u" + bytes({0}), "invalid user id too long"},
      {"4a name too long", bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + name255 + "n" + bytes({0}),
       "invalid domain name too long"},
      {"4a empty name", bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 0}), "invalid empty domain name"},
      {"4a bad name", bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "a b" + bytes({0}), "invalid invalid domain name"},
      {"udp is not SOCKS4", bytes({4, 3, 0, 80, 1, 2, 3, 4, 0}), "invalid unknown command 3"},
      {"wrong version", bytes({5, 1, 0, 80, 1, 2, 3, 4, 0}), "invalid not SOCKS4"},
      {"user id not ended", bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "bob", "need-more "},
      {"4a name not ended", bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example", "need-more "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Refusals are described without a reply code, since the SOCKS4 parser's result has none that
    // these rows check.
    EXPECT_EQ(describeRequest(proxy::parseSocks4Request(asBytes(row.input))), row.expected);
    proxytest::expectSameWhenFedByteByByte(
        [](auto b) { return proxy::parseSocks4Request(b); }, row.input, describeRequest);
  }
}

TEST(SocksRequest, Socks5UdpHeader) {
  auto describe = [](const proxy::ParseResult<proxy::Socks5UdpHeader>& r) {
    if (r.status != ParseStatus::Done) return std::string(statusName(r.status)) + " " + r.reason;
    return "done " + std::to_string(r.consumed) + " " + r.value.destination.toString();
  };
  // Two reserved bytes and the fragment number come before the address type. The consumed count is
  // where the payload starts: 4 + 4 + 2 = 10 for IPv4. A short header is invalid, not "need more",
  // because a datagram gets no further bytes.
  const Row rows[] = {
      {"IPv4 with payload", bytes({0, 0, 0, 1, 8, 8, 4, 4, 0, 53}) + "query", "done 10 8.8.4.4:53"},
      {"name, empty payload", bytes({0, 0, 0, 3, 4}) + "Host" + bytes({0, 53}), "done 11 host:53"},
      {"fragment", bytes({0, 0, 1, 1, 8, 8, 4, 4, 0, 53}) + "x", "invalid fragmented datagram"},
      {"short address", bytes({0, 0, 0, 4, 1, 2, 3}), "invalid short datagram"},
      {"short header", bytes({0, 0}), "invalid short datagram"},
      {"unknown address type", bytes({0, 0, 0, 7, 1, 2, 3, 4, 0, 53}), "invalid unknown address type 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // There is no byte-wise check here, as a datagram arrives whole and its prefixes are invalid
    // by design.
    EXPECT_EQ(describe(proxy::parseSocks5UdpHeader(asBytes(row.input))), row.expected);
  }
}

TEST(SocksRequest, Encoders) {
  EXPECT_EQ(proxy::encodeSocks5MethodChoice(true), (std::array<uint8_t, 2>{5, 0}));
  // 0xff tells the client that none of its methods is acceptable.
  EXPECT_EQ(proxy::encodeSocks5MethodChoice(false), (std::array<uint8_t, 2>{5, 0xff}));

  // Port 1080 is 0x0438, so its two bytes differ and a swapped order would show in the replies
  // below.
  proxy::Destination v4{.host = "", .ip = *base::tryParseIpAddress("127.0.0.1"), .port = 1080};
  proxy::Destination v6{.host = "", .ip = *base::tryParseIpAddress("::1"), .port = 53};
  proxy::Destination named{.host = "relay.example", .ip = {}, .port = 443};
  EXPECT_EQ(proxy::encodeSocks5Reply(proxy::Socks5Reply::Succeeded, v4),
            (std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}));
  EXPECT_EQ(proxy::encodeSocks5Reply(proxy::Socks5Reply::NotAllowed, {}), (std::vector<uint8_t>{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(proxy::encodeSocks5Reply(proxy::Socks5Reply::HostUnreachable, v6),
            (std::vector<uint8_t>{5, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}));
  EXPECT_EQ(proxy::encodeSocks4Reply(true, v4), (std::array<uint8_t, 8>{0, 0x5a, 0x04, 0x38, 127, 0, 0, 1}));
  // SOCKS4 has room for four address bytes only, so an IPv6 address is sent as zeros while its
  // port, 53, is kept. 0x5b is the refusal code, 0x5a the grant.
  EXPECT_EQ(proxy::encodeSocks4Reply(false, v6), (std::array<uint8_t, 8>{0, 0x5b, 0, 53, 0, 0, 0, 0}));

  // A UDP header the proxy writes is read back by the parser as the same destination.
  for (const auto& d : {v4, v6, named}) {
    // The relay name is lower case without a final dot, so the parser's normalising leaves it
    // alone and the whole destination can be compared.
    const auto header = proxy::encodeSocks5UdpHeader(d);
    std::string datagram(header.begin(), header.end());
    datagram += "payload";
    const auto r = proxy::parseSocks5UdpHeader(asBytes(datagram));
    ASSERT_TRUE(r.done()) << r.reason;
    EXPECT_EQ(r.value.destination, d);
    // Shows that the consumed count matches the length of the header written, so no payload byte
    // is lost or taken as part of the header.
    EXPECT_EQ(datagram.substr(r.consumed), "payload");
  }
}

}  // namespace
