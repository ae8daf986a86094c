// Where an origin server's response ends: its head's framing, and chunked bodies followed byte by byte
// or all at once to the same end.
#include <gtest/gtest.h>

#include <string>

#include "platform/proxy/document/http_framing.hpp"

namespace proxy {
namespace {

// The span points into the string's own storage, so the string must outlive it. A temporary such
// as a substr() result lives until the end of the full expression, which is long enough for a
// parse or feed call written in that same expression.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(HttpFraming, ResponseHeads) {
  struct Case {
    std::string head;
    std::string method;
    BodyFraming body;
    // Stays 0 unless Content-Length frames the body: the HEAD row declares 12 and the 304 row
    // declares 9, yet both expect 0 because those responses carry no body.
    uint64_t length;
    // Tells the two meanings of BodyFraming::None apart: true when the body runs until the server
    // closes, false when there is no body at all.
    bool untilClose;
    bool close;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "GET", BodyFraming::ContentLength, 12, false, false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", "GET", BodyFraming::Chunked, 0, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "GET", BodyFraming::None, 0, true, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", BodyFraming::None, 0, true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "HEAD", BodyFraming::None, 0, false, false},
      {"HTTP/1.1 204 No Content\r\n\r\n", "GET", BodyFraming::None, 0, false, false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "GET", BodyFraming::None, 0, false, false},
      {"HTTP/1.1 100 Continue\r\n\r\n", "POST", BodyFraming::None, 0, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", "GET", BodyFraming::ContentLength, 3, false, true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", "GET", BodyFraming::ContentLength, 3, false, true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", "GET", BodyFraming::ContentLength, 3, false, false},
  };
  for (const auto& c : cases) {
    // Three bytes follow every head so that `consumed` shows the parser stopping at the blank
    // line. They need not match the declared length: with Content-Length 12 the head is still
    // done.
    const std::string withBody = c.head + "abc";
    const auto r = parseHttpResponseHead(bytes(withBody), c.method);
    ASSERT_TRUE(r.done()) << c.head << r.reason;
    EXPECT_EQ(r.consumed, c.head.size()) << c.head;
    EXPECT_EQ(r.value.body, c.body) << c.head;
    EXPECT_EQ(r.value.contentLength, c.length) << c.head;
    EXPECT_EQ(r.value.untilClose, c.untilClose) << c.head;
    EXPECT_EQ(r.value.close, c.close) << c.head;
    // Any shorter piece of the head is not yet a head.
    for (size_t n = 0; n < c.head.size(); ++n) {
      EXPECT_TRUE(parseHttpResponseHead(bytes(c.head.substr(0, n)), c.method).needMore()) << c.head << " at " << n;
    }
  }
}

// The last two heads both exceed the size limit, but only the first of them is finished. The other
// has no line end and must still be refused, otherwise a server could keep the parser asking for
// more forever.
TEST(HttpFraming, RefusedResponseHeads) {
  const std::string heads[] = {"HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nX: " + std::string(MaxHttpHeadBytes, 'x') + "\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nX: " + std::string(MaxHttpHeadBytes + 1, 'x')};
  for (const auto& head : heads) {
    EXPECT_TRUE(parseHttpResponseHead(bytes(head), "GET").invalid()) << head.substr(0, 60);
  }
}

TEST(HttpFraming, ChunkedBodies) {
  const std::string next = "HTTP/1.1 200 OK\r\n";  // what follows the body on the connection
  for (const std::string& body : std::initializer_list<std::string>{"0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", "A;name=value\r\n0123456789\r\n0\r\n\r\n",
                                 "3\r\nabc\r\n0\r\nTrailer: yes\r\nMore: too\r\n\r\n", "1 \r\nx\r\n00\r\n\r\n"}) {
    // With the next response's start behind the body, feed() must return body.size() and not
    // stream.size(), leaving those bytes for the next head.
    const std::string stream = body + next;
    ChunkedScanner whole;
    EXPECT_EQ(whole.feed(bytes(stream)), body.size()) << body;
    EXPECT_TRUE(whole.done()) << body;
    ChunkedScanner single;
    size_t taken = 0;
    // Single-byte feeds force the scanner to carry its state across every boundary, inside size
    // digits, CRLF pairs and trailers. The loop ends at done(), so `taken` counts body bytes only.
    for (size_t i = 0; i < stream.size() && !single.done(); ++i) taken += single.feed(bytes(stream.substr(i, 1)));
    EXPECT_EQ(taken, body.size()) << body;
    EXPECT_TRUE(single.done()) << body;
  }
  // Among these, "5\r\nhelloX" has a sixth byte where the chunk's CR belongs, and
  // 1234567890abcdef0 is 17 hexadecimal digits, more than 64 bits can hold.
  for (const std::string& bad : std::initializer_list<std::string>{"x\r\n", "\r\n", "5\r\nhelloX", "5\nhello", "1234567890abcdef0\r\n", "0\r\n\rX"}) {
    ChunkedScanner scanner;
    scanner.feed(bytes(bad));
    EXPECT_TRUE(scanner.invalid()) << bad;
  }
}

}  // namespace
}  // namespace proxy
