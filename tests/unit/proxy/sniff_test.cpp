// The sniffer against ClientHellos and requests that curl and openssl s_client sent to a local listener,
// every prefix of them, a ClientHello spread over records, and hand-made hellos and requests with
// hostile lengths, names that are no host names and protocols that are neither.
#include "platform/proxy/tun/sniff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/files.hpp"

namespace proxy {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of SniffResult; moved elsewhere, failed comparisons would no longer use it.
void PrintTo(const SniffResult& r, std::ostream* out) {
  // The status is used as the index, so these texts must follow the numeric order of SniffStatus,
  // and a new enumerator needs its own entry or the lookup runs past the array.
  const char* status[] = {"need more", "no host", "found"};
  *out << status[static_cast<int>(r.status)] << " " << static_cast<int>(r.protocol) << " \"" << r.host << "\"";
}

}  // namespace proxy

namespace {

using proxy::SniffedProtocol;
using proxy::SniffResult;
using proxy::SniffStatus;
using Bytes = std::vector<uint8_t>;

// The directory comes from the macro TW_SNIFF_SAMPLES, which must be defined as a string when this
// is compiled.
Bytes sample(const std::string& name) {
  const std::string text = base::readFile(std::string(TW_SNIFF_SAMPLES) + "/" + name);
  return Bytes(text.begin(), text.end());
}

// A plain literal passed here ends at its first NUL, while a std::string built with an explicit
// length keeps the bytes after it; the rows with embedded NULs depend on that.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

SniffResult sniff(const Bytes& data) { return proxy::sniffHost(data); }

// The host must be given as the sniffer reports it: lower case, without a port and without a final
// dot.
SniffResult found(SniffedProtocol protocol, std::string host) {
  return {.status = SniffStatus::Found, .protocol = protocol, .host = std::move(host)};
}
// This works only while a default-constructed SniffResult means "undecided, no host"; changing the
// default status would change what every prefix check expects.
const SniffResult needMore{};
const SniffResult noHost{.status = SniffStatus::NoHost};

// High byte first, as TLS writes its numbers: 0x4001 becomes 0x40, 0x01. Bits above the sixteenth
// are dropped.
void put16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-prefixed field: `width` bytes of length (or `length` when given), then `body`.
Bytes field(size_t width, const Bytes& body, std::optional<size_t> length = std::nullopt) {
  Bytes out;
  out.reserve(width + body.size());
  // The stated length may differ from the real one, which is how the tests build fields that claim
  // too much or too little; the body itself is written in full either way.
  const size_t n = length.value_or(body.size());
  if (width == 1) out.push_back(static_cast<uint8_t>(n));
  if (width == 2) put16(out, n);
  // TLS handshake lengths take three bytes: the top one goes here and put16 writes the other two,
  // so 65537 becomes 1, 0, 1. A width other than 1, 2 or 3 would write no length at all.
  if (width == 3) {
    out.push_back(static_cast<uint8_t>(n >> 16));
    put16(out, n & 0xffff);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes extension(uint16_t type, const Bytes& body) {
  Bytes out;
  put16(out, type);
  return concat({out, field(2, body)});
}

// A server name extension's body with one entry of `type`.
Bytes serverNames(const std::string& name, uint8_t type = 0) { return field(2, concat({{type}, field(2, bytes(name))})); }

// A ClientHello handshake message (header included) with `extensions` as its extensions block.
Bytes hello(const Bytes& extensions) {
  // The hello starts with version 3.3, and the resize fills the 32 bytes of client random with a
  // fixed value, so the name's offset is the same in each run.
  Bytes body{0x03, 0x03};
  body.resize(2 + 32, 0x5a);
  // An empty session id, one cipher suite and the null compression method come before the
  // extensions. The block is appended as it is, so the caller wraps it in field(2, ...); passing
  // {} leaves out even its length, which is the form of a hello without extensions.
  body = concat({body, field(1, {}), field(2, {0x13, 0x01}), field(1, {0x00}), extensions});
  return concat({{0x01}, field(3, body)});
}

// `handshake` in records of at most `size` bytes each.
Bytes records(const Bytes& handshake, size_t size = 16384) {
  Bytes out;
  // The last record carries what is left and may be shorter. An empty handshake gives no record at
  // all, and size must be above zero or the loop would not advance.
  for (size_t at = 0; at < handshake.size(); at += size) {
    const Bytes part(handshake.begin() + static_cast<long>(at),
                     handshake.begin() + static_cast<long>(std::min(handshake.size(), at + size)));
    out = concat({out, {0x16, 0x03, 0x01}, field(2, part)});
  }
  return out;
}

// Every prefix is "need more" until `decidedAt` bytes, and from there on the whole sample's answer.
void expectDecidedAt(const Bytes& data, size_t decidedAt, const SniffResult& answer) {
  // The loop includes both the empty input and the complete one. If decidedAt equals data.size(),
  // only the complete input may give the answer.
  for (size_t n = 0; n <= data.size(); ++n) {
    const SniffResult got = proxy::sniffHost(std::span(data).first(n));
    // A fatal assertion leaves only this helper, at the first wrong prefix, so one mistake does
    // not print a failure for each length after it.
    ASSERT_EQ(got, n < decidedAt ? needMore : answer) << "after " << n << " of " << data.size() << " bytes";
  }
}

// Gives the offset just past the first occurrence of the text, which is also the number of bytes
// needed to have all of it.
size_t endOf(const Bytes& data, const std::string& text) {
  const auto at = std::search(data.begin(), data.end(), text.begin(), text.end());
  // A missing text is reported without stopping, and the offset returned then lies beyond the
  // data.
  EXPECT_NE(at, data.end()) << text;
  return static_cast<size_t>(at - data.begin()) + text.size();
}

TEST(Sniff, WhatRealClientsSend) {
  struct Row {
    const char* file;
    std::string through;  // the answer stands once the sample's bytes up to the end of this are in
    SniffResult answer;
  };
  const Row rows[] = {
      {"curl-tls13-hello", "shop.example.test", found(SniffedProtocol::Tls, "shop.example.test")},
      {"openssl-tls12-hello", "Mixed.Case.Example.", found(SniffedProtocol::Tls, "mixed.case.example")},
      {"curl-http-request", "Host: Api.Example.Test:47004\r\n", found(SniffedProtocol::Http, "api.example.test")},
      {"openssl-hello-without-sni", "", noHost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const Bytes data = sample(row.file);
    // An empty `through` stands for the whole sample: that there is no server name is known only
    // once the hello is complete. It is handled here because endOf would find an empty text at
    // offset 0.
    expectDecidedAt(data, row.through.empty() ? data.size() : endOf(data, row.through), row.answer);
  }
}

TEST(Sniff, AClientHelloOverSeveralRecords) {
  // Another extension goes first, so the parser has to step over it, across record borders as
  // well, before it reaches the name.
  const Bytes handshake = hello(field(2, concat({extension(0x000a, {0, 2, 0, 0x1d}), extension(0, serverNames("split.example"))})));
  // This counts handshake bytes without record headers. The name comes last in this hello, so it
  // is also the size of the message: 77 bytes.
  const size_t nameEnd = endOf(handshake, "split.example");
  for (const size_t size : {1, 7, 40, 16384}) {
    SCOPED_TRACE(size);
    // Where the name's last byte is in the records: each record of `size` bytes has a 5-byte header.
    const size_t decidedAt = nameEnd + 5 * ((nameEnd - 1) / size + 1);
    // With records of 7 bytes the name's last byte has index 76, in the eleventh record (76 / 7 +
    // 1), so the answer is due after 77 + 5 * 11 = 132 bytes. Dividing 77 itself would count a
    // twelfth header.
    expectDecidedAt(records(handshake, size), decidedAt, found(SniffedProtocol::Tls, "split.example"));
  }
  // The real one, cut in two records ahead of its server name.
  const Bytes real = sample("curl-tls13-hello");
  // Skipping five bytes removes the sample's own record header, so that records() can wrap the
  // bare handshake again.
  const Bytes data = records(Bytes(real.begin() + 5, real.end()), 100);
  EXPECT_EQ(sniff(data), found(SniffedProtocol::Tls, "shop.example.test"));
  // Whatever is not a handshake record before the hello is complete ends the wait.
  const Bytes first = records(Bytes(real.begin() + 5, real.begin() + 105));
  EXPECT_EQ(sniff(first), needMore);
  EXPECT_EQ(sniff(concat({first, {0x17, 0x03, 0x03, 0x00, 0x01, 0x00}})), noHost);
  // An empty record brings the hello no further, so accepting it would let a sender prolong the
  // wait without end.
  EXPECT_EQ(sniff(concat({first, {0x16, 0x03, 0x01, 0x00, 0x00}})), noHost) << "an empty record";
  // A name already told stands, whatever follows it.
  const Bytes named = records(Bytes(handshake.begin(), handshake.begin() + static_cast<long>(nameEnd)));
  EXPECT_EQ(sniff(concat({named, {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}})), found(SniffedProtocol::Tls, "split.example"));
}

TEST(Sniff, HostileAndNamelessClientHellos) {
  const Bytes sni = extension(0, serverNames("ok.example"));
  Bytes bigRecord = records(hello(field(2, sni)));
  // Bytes 3 and 4 hold the record length. The announced size alone must decide, because the data
  // is far shorter and would otherwise read as "need more".
  bigRecord[3] = 0x40;  // 16385 bytes and more
  bigRecord[4] = 0x01;
  Bytes serverHello = records(hello(field(2, sni)));
  // Byte 5 is the first after the record header, the handshake type: 1 is a ClientHello, 2 a
  // ServerHello.
  serverHello[5] = 0x02;
  Bytes hugeHello = records(hello(field(2, sni)));
  hugeHello[6] = 0x01;  // a handshake length beyond 65536, announced in the first bytes
  struct Row {
    const char* name;
    Bytes data;
    SniffResult answer;
  };
  // The first row shows that the helpers build a hello the sniffer accepts, so the refusals come
  // from what each row changes. The over-long hello is cut to nine bytes, the record and handshake
  // headers, to show that its length is refused before the body arrives. The NUL row passes its
  // length of 16 so that ".evil" is kept, and the longest name has 250 + 4 = 254 characters, one
  // more than DNS allows.
  const Row rows[] = {
      {"the well-formed reference", records(hello(field(2, sni))), found(SniffedProtocol::Tls, "ok.example")},
      {"a record longer than TLS allows", bigRecord, noHost},
      {"another handshake message", serverHello, noHost},
      {"a hello too long to wait for", Bytes(hugeHello.begin(), hugeHello.begin() + 9), noHost},
      {"record version 2", {0x16, 0x02}, noHost},
      {"an alert record", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, noHost},
      {"no extensions at all", records(hello({})), noHost},
      {"extensions longer than the hello", records(hello(field(2, sni, sni.size() + 1))), noHost},
      {"extensions shorter than the hello", records(hello(concat({field(2, sni, sni.size() - 1)}))), noHost},
      {"an extension beyond the extensions block", records(hello(field(2, concat({{0x00, 0x00}, field(2, serverNames("ok.example"), 60)})))), noHost},
      {"a name list of the wrong length", records(hello(field(2, extension(0, field(2, concat({{0}, field(2, bytes("ok.example"))}), 3))))), noHost},
      {"a name beyond its list", records(hello(field(2, extension(0, field(2, concat({{0}, field(2, bytes("ok.example"), 200)})))))), noHost},
      {"only a name of another type", records(hello(field(2, extension(0, serverNames("ok.example", 1))))), noHost},
      {"a later host_name after another type",
       records(hello(field(2, extension(0, field(2, concat({{1}, field(2, bytes("x")), {0}, field(2, bytes("second.example"))})))))),
       found(SniffedProtocol::Tls, "second.example")},
      {"the name after an unrelated extension",
       records(hello(field(2, concat({extension(0xff01, {0}), extension(0x0010, field(2, field(1, bytes("h2")))), sni})))),
       found(SniffedProtocol::Tls, "ok.example")},
      {"an address", records(hello(field(2, extension(0, serverNames("192.0.2.1"))))), noHost},
      {"an empty name", records(hello(field(2, extension(0, serverNames(""))))), noHost},
      {"a name with a NUL", records(hello(field(2, extension(0, serverNames(std::string("ok.example\0.evil", 16)))))), noHost},
      {"a name with a slash", records(hello(field(2, extension(0, serverNames("ok.example/x"))))), noHost},
      {"a name with an empty label", records(hello(field(2, extension(0, serverNames("ok..example"))))), noHost},
      {"a name too long", records(hello(field(2, extension(0, serverNames(std::string(250, 'a') + ".com"))))), noHost},
  };
  for (const auto& row : rows) EXPECT_EQ(sniff(row.data), row.answer) << row.name;
}

TEST(Sniff, HttpRequests) {
  struct Row {
    std::string text;
    SniffResult answer;
  };
  // A host counts only once its line has ended, since "a.exa" may still grow. Some input is
  // refused without a line end: a control character, or 21 letters with no space, which no
  // accepted method could begin. The first Host line wins, and one after the blank line belongs to
  // the body. The last two rows pass MaxSniffedHttpHead; there even a complete Host line beyond
  // the limit is not used.
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM.:8080\r\n\r\n", found(SniffedProtocol::Http, "example.com")},
      {"POST /x?y HTTP/1.0\nUser-Agent: t\nhOsT: \t a-b_c.example \t\n", found(SniffedProtocol::Http, "a-b_c.example")},
      {"M-SEARCH * HTTP/1.1\r\nHOST: ssdp.example:\r\n", found(SniffedProtocol::Http, "ssdp.example")},
      {"GET / HTTP/1.1\r\nHost: first.example\r\nHost: second.example\r\n", found(SniffedProtocol::Http, "first.example")},
      {"", needMore},
      {"GE", needMore},
      {"GET /index.html HTTP/1.1\r\nAccept: */*\r\nHost: a.exa", needMore},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n", noHost},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n", noHost},
      {"GET / HTTP/1.1\r\nHost: \r\n", noHost},
      {"GET / HTTP/1.1\r\nHost: exa mple.com\r\n", noHost},
      {"GET / HTTP/1.1\r\nHost: example.com:80x\r\n", noHost},
      {"GET / HTTP/1.1\r\nHost : example.com\r\n", noHost},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.example\r\n", noHost},
      {"GET / HTTP/1.1\r\n folded\r\nHost: a.example\r\n", noHost},
      {"GET / HTTP/1.1\r\nX-A: \x01\r\nHost: a.example\r\n", noHost},
      {"GET / HTTP/1.1\r\nX-A: \x01", noHost},
      {"GET / HTTP/2.0\r\nHost: a.example\r\n", noHost},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", noHost},
      {"GET  HTTP/1.1\r\nHost: a.example\r\n", noHost},
      {"GET /a b HTTP/1.1\r\nHost: a.example\r\n", noHost},
      {"get / HTTP/1.1\r\nHost: a.example\r\n", noHost},
      {"GET/ HTTP/1.1\r\n", noHost},
      {"SSH-2.0-OpenSSH_9.2\r\n", noHost},
      {"ABCDEFGHIJKLMNOPQRSTU", noHost},
      {std::string("\0\0\0\0", 4), noHost},
      {"GET / HTTP/1.1\r\nX: " + std::string(proxy::MaxSniffedHttpHead, 'a'), noHost},
      {"GET / HTTP/1.1\r\nX: " + std::string(proxy::MaxSniffedHttpHead, 'a') + "\r\nHost: a.example\r\n", noHost},
  };
  // The message shows only the first 60 characters, because the rows that test the size limit are
  // longer than MaxSniffedHttpHead.
  for (const auto& row : rows) EXPECT_EQ(sniff(bytes(row.text)), row.answer) << row.text.substr(0, 60);
}

}  // namespace
