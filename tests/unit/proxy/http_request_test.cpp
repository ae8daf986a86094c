// The HTTP proxy's request head: every target form, the fields that decide body framing and keep-alive,
// the limits, refusals, the head forwarded to origin servers and the proxy's own responses.
#include <gtest/gtest.h>

#include <string>

#include "parse_feed.hpp"
#include "platform/proxy/protocol/http_request.hpp"

namespace {

using proxy::ParseStatus;

// Everything but the length of the head, which check() compares with the input's.
std::string describe(const proxy::HttpHeadResult& r) {
  // The outcome is settled before `value` is read: an unfinished head has nothing to print, and a
  // refused one is described by its status code and reason alone.
  if (r.status == ParseStatus::NeedMore) return "need-more";
  if (r.status == ParseStatus::Invalid) return std::to_string(r.statusCode) + " " + r.reason;
  const auto& h = r.value;
  // Both tables are indexed by the enum's numeric value, so their order must follow the order of
  // the enumerators in RequestTargetForm and BodyFraming. An enumerator added or moved there needs
  // the same change here.
  static const char* forms[] = {"origin", "absolute", "authority", "asterisk"};
  static const char* bodies[] = {"none", "length", "chunked"};
  std::string d = "done " + h.method + " " + forms[static_cast<int>(h.form)];
  // Only these two forms carry a destination in the request target. An origin or asterisk request
  // prints none, even when it has a Host field.
  if (h.form == proxy::RequestTargetForm::Absolute || h.form == proxy::RequestTargetForm::Authority) {
    // Printing "name" or "ip" shows how the host was classified as well as its text, so a row can
    // prove that the target 2130706434 became an address and was not kept as a name made of
    // digits.
    d += std::string(h.destination.isName() ? " name " : " ip ") + h.destination.toString();
  }
  if (!h.path.empty()) d += " path=" + h.path;
  d += " 1." + std::to_string(h.minorVersion) + " body=" + bodies[static_cast<int>(h.body)];
  // The length is printed for Content-Length framing only, giving "body=length:5"; the other
  // framings have no length to show.
  if (h.body == proxy::BodyFraming::ContentLength) d += ":" + std::to_string(h.contentLength);
  d += h.keepAlive ? " keep" : " close";
  d += " fields=" + std::to_string(h.fields.size());
  return d;
}

// One request head and the full text describe() must give for it. Comparing whole strings means a
// row also fails when a property it was not written for changes.
struct Row {
  const char* name;
  std::string head;
  std::string expected;
  // Kept apart from `head` because it must not be counted: the parser sees both joined, but
  // `consumed` has to stop at the end of `head`.
  std::string after = "";  // body or tunnelled bytes sent with the head
};

// Parses head and following bytes in one piece, compares the description, then hands the same
// input to the byte-by-byte helper. Rows with a refusal or an unfinished head go through both
// steps too.
void check(const Row& row) {
  SCOPED_TRACE(row.name);
  const std::string input = row.head + row.after;
  const auto r = proxy::parseHttpRequestHead(input);
  EXPECT_EQ(describe(r), row.expected);
  if (r.done()) {
    // Blank lines before the request line are part of row.head, so they count as consumed. Bytes
    // from row.after do not: "SSH-2.0" behind a CONNECT head has to be left for the tunnel.
    EXPECT_EQ(r.consumed, row.head.size());
  }
  // The text given for comparison adds `consumed`, which describe() leaves out, so a difference in
  // where parsing stopped shows up as well as a difference in the result.
  proxytest::expectSameWhenFedByteByByte([](auto b) { return proxy::parseHttpRequestHead(b); }, input,
                                         [](const auto& res) { return describe(res) + " " + std::to_string(res.consumed); });
}

TEST(HttpRequest, TargetForms) {
  const Row rows[] = {
      {"connect", "CONNECT Example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "done CONNECT authority name example.com:443 1.1 body=none keep fields=1"},
      {"connect IPv6", "CONNECT [2001:DB8::1]:8443 HTTP/1.1\r\n\r\n",
       "done CONNECT authority ip [2001:db8::1]:8443 1.1 body=none keep fields=0"},
      {"connect IPv4, tunnel bytes follow", "CONNECT 192.0.2.1:22 HTTP/1.1\r\n\r\n",
       "done CONNECT authority ip 192.0.2.1:22 1.1 body=none keep fields=0", "SSH-2.0"},
      {"absolute", "GET http://WWW.Example.com./a/b?c=d HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n",
       "done GET absolute name www.example.com:80 path=/a/b?c=d 1.1 body=none keep fields=2"},
      {"absolute, port, no path", "HEAD HTTP://example.com:8080 HTTP/1.0\r\n\r\n",
       "done HEAD absolute name example.com:8080 path=/ 1.0 body=none close fields=0"},
      {"absolute, query only", "GET http://[::1]?q HTTP/1.1\r\n\r\n",
       "done GET absolute ip [::1]:80 path=/?q 1.1 body=none keep fields=0"},
      {"absolute, empty port", "GET http://10.0.0.1:/ HTTP/1.1\r\n\r\n",
       "done GET absolute ip 10.0.0.1:80 path=/ 1.1 body=none keep fields=0"},
      {"origin", "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "done GET origin path=/index.html 1.1 body=none keep fields=1"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", "done OPTIONS asterisk 1.1 body=none keep fields=0"},
      {"blank lines before the request", "\r\n\nGET / HTTP/1.1\r\n\r\n", "done GET origin path=/ 1.1 body=none keep fields=0"},
      {"most blank lines before the request", std::string(proxy::MaxHttpLeadingEmptyLines, '\n') + "GET / HTTP/1.1\r\n\r\n",
       "done GET origin path=/ 1.1 body=none keep fields=0"},
      {"too many blank lines before the request", std::string(proxy::MaxHttpLeadingEmptyLines + 1, '\n') + "GET",
       "400 too many empty lines before the request line"},
      {"bare LF line ends", "GET http://a.example/ HTTP/1.1\nHost: a.example\n\n",
       "done GET absolute name a.example:80 path=/ 1.1 body=none keep fields=1"},
      {"https absolute", "GET https://example.com/ HTTP/1.1\r\n\r\n",
       "400 https target sent to a plain proxy (the client must use CONNECT)"},
      {"other scheme", "GET ftp://example.com/ HTTP/1.1\r\n\r\n", "400 unsupported scheme in the request target"},
      {"connect without port", "CONNECT example.com HTTP/1.1\r\n\r\n", "400 the request target has no port"},
      {"connect with empty port", "CONNECT example.com: HTTP/1.1\r\n\r\n", "400 bad port in the request target"},
      {"connect port 0", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", "400 bad port in the request target"},
      {"connect port too big", "CONNECT example.com:65536 HTTP/1.1\r\n\r\n", "400 bad port in the request target"},
      {"connect with absolute target", "CONNECT http://example.com/ HTTP/1.1\r\n\r\n", "400 bad port in the request target"},
      {"connect IPv6 without brackets", "CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n", "400 bad port in the request target"},
      {"connect name in brackets", "CONNECT [example.com]:443 HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      {"connect IPv4 in brackets", "CONNECT [127.0.0.1]:443 HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      // Every spelling of an IPv4 address is that address.
      {"connect mapped IPv6", "CONNECT [::ffff:127.0.0.2]:443 HTTP/1.1\r\n\r\n",
       "done CONNECT authority ip 127.0.0.2:443 1.1 body=none keep fields=0"},
      {"connect one number", "CONNECT 2130706434:443 HTTP/1.1\r\n\r\n",
       "done CONNECT authority ip 127.0.0.2:443 1.1 body=none keep fields=0"},
      {"absolute, hexadecimal and short", "GET http://0x7f.1/ HTTP/1.1\r\n\r\n",
       "done GET absolute ip 127.0.0.1:80 path=/ 1.1 body=none keep fields=0"},
      {"absolute, octal", "GET http://0177.0.0.02:8080/ HTTP/1.1\r\n\r\n",
       "done GET absolute ip 127.0.0.2:8080 path=/ 1.1 body=none keep fields=0"},
      {"absolute, mapped in brackets", "GET http://[::FFFF:7f00:2]/ HTTP/1.1\r\n\r\n",
       "done GET absolute ip 127.0.0.2:80 path=/ 1.1 body=none keep fields=0"},
      {"connect digits that are no address", "CONNECT 1.2.3.256:443 HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      {"connect IPv6 with zone", "CONNECT [fe80::1%25eth0]:443 HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      {"authority form with GET", "GET example.com:80 HTTP/1.1\r\n\r\n",
       "400 authority-form target with a method other than CONNECT"},
      {"asterisk with GET", "GET * HTTP/1.1\r\n\r\n", "400 asterisk target with a method other than OPTIONS"},
      {"user information", "GET http://user:pw@example.com/ HTTP/1.1\r\n\r\n", "400 user information in the request target"},
      {"fragment", "GET http://example.com/#top HTTP/1.1\r\n\r\n", "400 fragment in the request target"},
      {"bad host character", "GET http://exa$mple.com/ HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", "400 bad host in the request target"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400 unsupported HTTP version"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "400 unsupported HTTP version"},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", "400 bad request line"},
      {"no version", "GET /\r\n\r\n", "400 bad request line"},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", "400 bad request line"},
      {"non-ASCII target", "GET http://example.com/\xc3\xa9 HTTP/1.1\r\n\r\n", "400 bad request line"},
      {"bad request line decided before the head ends", "GET / HTTP/1.1 extra\r\nHost: x", "400 bad request line"},
      {"truncated", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n", "need-more"},
  };
  // The row's name, set as the trace in check(), is what identifies a failing row, since all of
  // them fail at the same source lines.
  for (const auto& row : rows) check(row);
}

// Covers the fields that decide where the body ends and whether the connection stays open.
// Conflicting framing is refused instead of resolved, because a proxy and an origin server that
// chose differently would disagree on where the next request starts.
TEST(HttpRequest, FieldsBodyAndConnection) {
  // Ends after the request line, without the blank line, so each row appends its fields and the
  // closing CRLF itself.
  const std::string get = "GET http://example.com/ HTTP/1.1\r\n";
  const std::string get10 = "GET http://example.com/ HTTP/1.0\r\n";
  // Stops just before the minor version digit, so one prefix serves both versions: a row continues
  // with "1 body=..." for HTTP/1.1 or "0 body=..." for HTTP/1.0.
  const std::string ok = "GET absolute name example.com:80 path=/ 1.";
  // unused
  const Row rows[] = {
      {"content length", "POST http://example.com/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       "done POST absolute name example.com:80 path=/ 1.1 body=length:5 keep fields=1", "hello"},
      {"repeated equal content length", get + "Content-Length: 7, 7\r\ncontent-length: 7\r\n\r\n",
       "done " + ok + "1 body=length:7 keep fields=2"},
      {"chunked", get + "Transfer-Encoding: gzip, Chunked\r\n\r\n", "done " + ok + "1 body=chunked keep fields=1"},
      {"values trimmed", get + "Content-Length: \t 12 \t\r\n\r\n", "done " + ok + "1 body=length:12 keep fields=1"},
      {"1.1 closes on request", get + "Connection: keep-alive, Close\r\n\r\n", "done " + ok + "1 body=none close fields=1"},
      {"1.1 closes on Proxy-Connection", get + "Proxy-Connection: close\r\n\r\n", "done " + ok + "1 body=none close fields=1"},
      {"1.0 closes by default", get10 + "\r\n", "done " + ok + "0 body=none close fields=0"},
      {"1.0 keep-alive", get10 + "Connection: Keep-Alive\r\n\r\n", "done " + ok + "0 body=none keep fields=1"},
      {"1.0 keep-alive through Proxy-Connection", get10 + "Proxy-Connection: keep-alive\r\n\r\n",
       "done " + ok + "0 body=none keep fields=1"},
      {"empty field value", get + "X-Empty:\r\n\r\n", "done " + ok + "1 body=none keep fields=1"},
      {"both lengths", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 both Content-Length and Transfer-Encoding"},
      {"differing content lengths", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "400 bad Content-Length"},
      {"differing content length list", get + "Content-Length: 5, 6\r\n\r\n", "400 bad Content-Length"},
      {"negative content length", get + "Content-Length: -1\r\n\r\n", "400 bad Content-Length"},
      {"signed content length", get + "Content-Length: +1\r\n\r\n", "400 bad Content-Length"},
      {"content length overflow", get + "Content-Length: 18446744073709551616\r\n\r\n", "400 bad Content-Length"},
      {"empty content length", get + "Content-Length:\r\n\r\n", "400 bad Content-Length"},
      {"chunked not last", get + "Transfer-Encoding: chunked, gzip\r\n\r\n", "400 Transfer-Encoding that does not end in chunked"},
      {"empty transfer encoding", get + "Transfer-Encoding: ,\r\n\r\n", "400 empty Transfer-Encoding"},
      {"transfer encoding in 1.0", get10 + "Transfer-Encoding: chunked\r\n\r\n", "400 Transfer-Encoding in an HTTP/1.0 request"},
      {"obs-fold", get + "X-A: one\r\n two\r\n\r\n", "400 folded header field"},
      {"space before colon", get + "Host : example.com\r\n\r\n", "400 bad header field"},
      {"no colon", get + "Host\r\n\r\n", "400 bad header field"},
      {"control character in value", get + "X-A: a\x01" "b\r\n\r\n", "400 bad header field value"},
      {"bare CR", get + "X-A: a\rb\r\n\r\n", "400 bare CR in the request head"},
      {"two Host fields", get + "Host: a\r\nHost: b\r\n\r\n", "400 more than one Host field"},
  };
  // Each row also goes through the byte-by-byte comparison, so a refusal must come out with the
  // same code and reason however the head was split.
  for (const auto& row : rows) check(row);
}

// Tests each limit from both sides: the largest input that is allowed, and the same input grown by
// one byte or one field. Refusals for size carry status 431 and not 400.
TEST(HttpRequest, SizeLimits) {
  const std::string get = "GET http://example.com/ HTTP/1.1\r\n";
  // A field line is 9 bytes longer than its value: 7 for "X-Big: " and 2 for CRLF. headOfSize
  // below relies on that number.
  auto field = [](std::size_t valueLength) { return "X-Big: " + std::string(valueLength, 'v') + "\r\n"; };
  // The limit covers name, colon, space and value but not the line end, so this value gives a line
  // of exactly MaxHttpFieldLineBytes before its CRLF.
  const std::size_t longest = proxy::MaxHttpFieldLineBytes - 7;  // "X-Big: " and the value
  // Exactly as many fields as allowed, in short lines so that the count is reached before the
  // limit on the head's size. The row using it expects the literal "fields=256", so a change of
  // MaxHttpFields has to be made there too.
  std::string manyFields;
  for (std::size_t i = 0; i < proxy::MaxHttpFields; ++i) manyFields += "X-N: 1\r\n";
  // A head of exactly `total` bytes made of the longest field lines and one shorter field.
  auto headOfSize = [&](std::size_t total) {
    // Starts from the request line and adds longest lines while one more still leaves 2 bytes for
    // the blank line.
    std::string head = get;
    while (head.size() + field(longest).size() + 2 <= total) head += field(longest);
    // The shorter field takes up the rest: 2 bytes are kept for the blank line and 9 for the
    // field's own name and CRLF. At least 11 bytes must therefore be left, since the subtraction
    // is unsigned and would wrap around.
    return head + field(total - head.size() - 2 - 9) + "\r\n";
  };
  // Checks the helper's arithmetic first. Were it off by a byte, the two rows around the limit
  // would no longer test the limit.
  ASSERT_EQ(headOfSize(proxy::MaxHttpHeadBytes).size(), proxy::MaxHttpHeadBytes);

  // Two rows have no end of head at all, the unfinished long field and the endless request line.
  // They must be refused as soon as the limit is passed, not reported as need-more, or a client
  // could make the proxy buffer without bound. The head at the limit expects 4 fields, three
  // longest lines and the shorter one, which depends on the ratio of the two size limits.
  const Row rows[] = {
      {"longest field line", get + field(longest) + "\r\n", "done GET absolute name example.com:80 path=/ 1.1 body=none keep fields=1"},
      {"field line too long", get + field(longest + 1) + "\r\n", "431 header field too large"},
      {"field line too long, unfinished", get + field(longest + 1), "431 header field too large"},
      {"most fields", get + manyFields + "\r\n",
       "done GET absolute name example.com:80 path=/ 1.1 body=none keep fields=256"},
      {"too many fields", get + manyFields + "X-N: 1\r\n\r\n", "431 too many header fields"},
      {"head exactly at the limit", headOfSize(proxy::MaxHttpHeadBytes),
       "done GET absolute name example.com:80 path=/ 1.1 body=none keep fields=4"},
      {"head one byte past the limit", headOfSize(proxy::MaxHttpHeadBytes + 1), "431 request head too large"},
      {"endless request line", "GET /" + std::string(proxy::MaxHttpHeadBytes, 'a'), "431 request head too large"},
  };
  for (const auto& row : rows) check(row);
}

// Parses a request as a client sends it, builds the head for the origin server from the result and
// compares it byte for byte, then parses that head again to show that it still describes the same
// body.
TEST(HttpRequest, ForwardHead) {
  struct ForwardRow {
    const char* name;
    std::string input;
    // Field order counts as well: Host comes directly after the request line, the client's
    // remaining fields keep their order, and a Connection field, when there is one, is last.
    std::string forwarded;
  };
  // Host is rebuilt from the request target, with the port only when it is not 80, so a client
  // cannot name one server in the target and another in Host. Fields listed in Connection are
  // matched without regard to case, which is why "X-Secret" removes "x-secret". Content-Length
  // survives being listed there, because without it the origin server would take the body for the
  // next request. HTTP/1.1 gets a Connection field only to close; the HTTP/1.0 rows state either
  // choice.
  const ForwardRow rows[] = {
      {"host added, hop-by-hop fields dropped",
       "GET http://Example.COM/p?q=1 HTTP/1.1\r\nUser-Agent: t\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nKeep-Alive: 5\r\nTE: trailers\r\nTrailer: X\r\nUpgrade: h2c\r\nAccept: */*\r\n\r\n",
       "GET /p?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n"},
      {"disagreeing Host replaced, fields named by Connection dropped",
       "POST http://example.com:8080/f HTTP/1.1\r\nHost: evil.example\r\nConnection: X-Secret, close\r\nx-secret: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       "POST /f HTTP/1.1\r\nHost: example.com:8080\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"body framing kept even when Connection names it",
       "POST http://a.example/ HTTP/1.1\r\nConnection: Content-Length, transfer-encoding\r\nContent-Length: 1\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 1\r\n\r\n"},
      {"IPv6 host", "GET http://[2001:db8::1]:81/ HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:81\r\n\r\n"},
      {"HTTP/1.0 keeping its connection", "GET http://10.0.0.1/ HTTP/1.0\r\nConnection: keep-alive\r\nX-A: b\r\n\r\n",
       "GET / HTTP/1.0\r\nHost: 10.0.0.1\r\nX-A: b\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing", "GET http://10.0.0.1/ HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nHost: 10.0.0.1\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = proxy::parseHttpRequestHead(row.input);
    // An assertion and not an expectation, since buildForwardHead() below works on r.value, which
    // means something only for a finished head.
    ASSERT_TRUE(r.done()) << r.reason;
    const auto forwarded = proxy::buildForwardHead(r.value);
    EXPECT_EQ(forwarded, row.forwarded);
    // What the proxy sends is itself a valid head that names the same place.
    const auto again = proxy::parseHttpRequestHead(forwarded);
    ASSERT_TRUE(again.done()) << again.reason;
    // The client's absolute target has become a bare path, the form an origin server expects; the
    // host now travels in the Host field alone.
    EXPECT_EQ(again.value.form, proxy::RequestTargetForm::Origin);
    // Framing must come through unchanged, because the body that follows was measured by the
    // client's head and will be read by the forwarded one.
    EXPECT_EQ(again.value.body, r.value.body);
    EXPECT_EQ(again.value.contentLength, r.value.contentLength);
    // Nothing may stand after the blank line: the built text is a head alone, and extra bytes
    // would be read as the start of the body.
    EXPECT_EQ(again.consumed, forwarded.size());
  }
}

TEST(HttpRequest, Responses) {
  // This answer has neither Content-Length nor Connection, unlike the errors below, because the
  // bytes after its blank line already belong to the tunnel.
  EXPECT_EQ(proxy::httpConnectionEstablished(), "HTTP/1.1 200 Connection established\r\n\r\n");
  // The pairs hold views and not copies, so the response texts have to stay alive until the loop
  // is over.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {proxy::httpBadRequest(), "400 Bad Request"},
      {proxy::httpForbidden(), "403 Forbidden"},
      {proxy::httpHeadTooLarge(), "431 Request Header Fields Too Large"},
      {proxy::httpBadGateway(), "502 Bad Gateway"},
      {proxy::httpGatewayTimeout(), "504 Gateway Timeout"},
  };
  for (const auto& [text, status] : rows) {
    SCOPED_TRACE(status);
    // Including the CRLF makes the match exact: a reason phrase with anything behind it would
    // fail.
    EXPECT_TRUE(text.starts_with("HTTP/1.1 " + std::string(status) + "\r\n"));
    // The CRLF in front ties the match to the start of a line, so "Proxy-Connection: close" would
    // not pass for it.
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string_view::npos);
    // The declared length is the length of what follows the head.
    const auto headEnd = text.find("\r\n\r\n");
    // Has to stop the test here, because headEnd is used as a number below and npos would make the
    // length arithmetic meaningless.
    ASSERT_NE(headEnd, std::string_view::npos);
    const auto lengthAt = text.find("Content-Length: ");
    // Also catches a missing field: find() then returns npos, the largest value, which is not
    // below headEnd. A match inside the body fails the same way.
    ASSERT_LT(lengthAt, headEnd);
    // 16 is the length of "Content-Length: " and 4 that of the blank line's "\r\n\r\n". stoul()
    // stops at the first character that is no digit, here the CR, so the rest of the text does no
    // harm.
    EXPECT_EQ(std::stoul(std::string(text.substr(lengthAt + 16))), text.size() - headEnd - 4);
  }
}

}  // namespace
