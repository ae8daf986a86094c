// HttpClient against a real loopback server: what goes on the wire, how answers are read back, and the
// limits on time and size.
#include "platform/rpc/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/base/zlib_codec.hpp"
#include "support/test_rpc_server.hpp"

namespace {

using namespace std::chrono_literals;
using rpctest::rawResponse;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // The pointer from getenv may be overwritten or freed by the setenv below, so the old value is
    // copied into a string first. nullopt records a name that was not set at all, which is a
    // different state from one set to "".
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    // Undoing in reverse order matters when one name is set twice: setting A to 1 and then to 2
    // saves the original first and "1" second, so walking backwards writes "1" and then the
    // original, which stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The method is not set here; the tests see the default on the wire, and in error texts, as POST.
rpc::HttpRequest post(const std::string& url, std::string body = "") {
  rpc::HttpRequest request;
  request.url = url;
  request.body = std::move(body);
  return request;
}

TEST(HttpClient, SendsOnlyTheHeadersAskedFor) {
  rpctest::TestServer server;
  server.respond(rawResponse("204 No Content", {}, ""));
  rpc::HttpClient client;
  // Large enough that curl would otherwise ask for "100 Continue" and wait for it.
  const std::string body(2 << 20, 'x');
  // 2 << 20 is 2097152, the Content-Length expected below.
  rpc::HttpRequest request = post(server.url() + "/upload", body);
  // curl reads a bare "Name:" in its header list as an order to drop that header, so an empty
  // value needs special handling in the client to arrive as "X-Empty:".
  request.headers = {{"X-Empty", ""}, {"X-Token", "abc"}};
  EXPECT_EQ(client.send(request).status, 204);

  auto requests = server.requests();
  // An ASSERT, because requests[0] is read right after and would be out of range if nothing had
  // arrived.
  ASSERT_EQ(requests.size(), 1u);
  // The server's port differs from run to run, so it is cut from the URL. rfind is needed because
  // "http:" has a colon too.
  std::string port = server.url().substr(server.url().rfind(':') + 1);
  // Adding 4 steps past the blank line, so the head keeps its terminator and the remainder is
  // exactly the body.
  std::size_t headEnd = requests[0].find("\r\n\r\n") + 4;
  EXPECT_EQ(requests[0].substr(0, headEnd), "POST /upload HTTP/1.1\r\n"
                                            "Host: 127.0.0.1:" + port + "\r\n"
                                            "Accept-Encoding: gzip\r\n"
                                            "X-Empty:\r\n"
                                            "X-Token: abc\r\n"
                                            "Content-Length: 2097152\r\n"
                                            "\r\n");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MB each.
  EXPECT_TRUE(requests[0].substr(headEnd) == body);
}

TEST(HttpClient, ReadsStatusLineAndHeaders) {
  struct Case {
    std::string sent;
    std::string statusLine;
    long status;
  };
  // A reason phrase from the server is kept even when it is unusual. A bare "503" is given the
  // standard phrase, while 299 has none to add and stays a bare number.
  const Case cases[] = {
      {"503 Service Unavailable", "503 Service Unavailable", 503},
      {"503 Busy Right Now", "503 Busy Right Now", 503},
      {"503", "503 Service Unavailable", 503},
      {"299", "299", 299},
      {"200 OK", "200 OK", 200},
  };
  rpctest::TestServer server;
  rpc::HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    server.respond(rawResponse(c.sent, {"X-One: a", "CONTENT-Type:  text/plain ", "x-one: b"}, "hi"));
    auto response = client.send(post(server.url() + "/"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.statusLine, c.statusLine);
    EXPECT_EQ(response.body, "hi");
    // Names are expected in lower case, values trimmed, and duplicates kept as separate entries in
    // the order received. The last two entries were not passed in above: rawResponse adds them,
    // with 2 being the length of "hi".
    const rpc::Headers expected = {
        {"x-one", "a"}, {"content-type", "text/plain"}, {"x-one", "b"}, {"content-length", "2"}, {"connection", "close"}};
    EXPECT_EQ(response.headers, expected);
    // Lookup ignores case and returns the first of several equal names. A missing header reads as
    // "", so header() alone cannot tell it from an empty one.
    EXPECT_EQ(response.header("X-ONE"), "a");
    EXPECT_EQ(response.header("x-missing"), "");
  }
}

// The limit applies to the decoded body, kept or handed to a sink: a small gzip stream can expand far
// beyond it.
TEST(HttpClient, CapsTheResponseBody) {
  struct Case {
    const char* name;
    std::string raw;
    bool fits;
  };
  // 1000 and 1001 bytes sit on either side of the limit. The 100000 zero bytes deflate to far less
  // than 1000, so a check on the bytes received, or on Content-Length, would let that answer
  // through.
  const Case cases[] = {
      {"at the limit", rawResponse("200 OK", {}, std::string(1000, 'a')), true},
      {"declared length over the limit", rawResponse("200 OK", {}, std::string(1001, 'a')), false},
      {"gzip expanding over the limit",
       rawResponse("200 OK", {"Content-Encoding: gzip"},
                   base::deflateData(std::string(100000, '\0'), base::ZlibWrapper::Gzip)),
       false},
  };
  rpctest::TestServer server;
  rpc::HttpClientOptions options;
  options.maxResponseBytes = 1000;
  rpc::HttpClient client(options);
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", to a sink" : ""));
      server.respond(c.raw);
      std::string sunk;
      const rpc::BodySink sink = [&](std::string_view piece) { sunk += piece; };
      // Both overloads of send are wrapped in one lambda, so the checks below are the same whether
      // the body is kept or streamed.
      const auto send = [&] { return streamed ? client.send(post(server.url() + "/"), sink) : client.send(post(server.url() + "/")); };
      if (c.fits) {
        const rpc::HttpResponse response = send();
        EXPECT_EQ((streamed ? sunk : response.body).size(), 1000u);
        continue;
      }
      try {
        send();
        ADD_FAILURE() << "no error";
      } catch (const rpc::TransportError& e) {
        EXPECT_EQ(std::string(e.what()), "Post \"" + server.url() + "/\": response body exceeds the limit of 1000 bytes");
        EXPECT_FALSE(e.timedOut());
        EXPECT_TRUE(e.bodyTooLarge());
      }
      // A sink may already have been handed part of the body when the limit is hit, but not a byte
      // beyond the limit. Without a sink the string stays empty and this holds trivially.
      EXPECT_LE(sunk.size(), 1000u);
    }
  }
}

// A sink takes the body of a success as it arrives; an error's body stays in the response, and what the
// sink throws ends the exchange and comes out as it was thrown.
TEST(HttpClient, HandsASuccessBodyToTheSink) {
  rpctest::TestServer server;
  rpc::HttpClient client;
  std::string sunk;
  const rpc::BodySink sink = [&](std::string_view piece) { sunk += piece; };

  server.respond(rawResponse("200 OK", {}, "the artefact"));
  const rpc::HttpResponse ok = client.send(post(server.url() + "/"), sink);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(sunk, "the artefact");

  // Emptied so that the check after the 404 proves that none of the error body reached the sink.
  sunk.clear();
  server.respond(rawResponse("404 Not Found", {}, "no such file"));
  const rpc::HttpResponse missing = client.send(post(server.url() + "/"), sink);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such file");
  EXPECT_EQ(sunk, "");

  server.respond(rawResponse("200 OK", {}, "no room for this"));
  // The exact text checked below shows that the client adds no "Post ..." prefix of its own to an
  // exception that came from the sink.
  const rpc::BodySink full = [](std::string_view) { throw std::runtime_error("disk full"); };
  try {
    client.send(post(server.url() + "/"), full);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

// Whichever of the client's and the request's limits is smaller (and set) ends the exchange.
TEST(HttpClient, TimeoutIsTheSmallerOfClientAndRequest) {
  struct Case {
    std::chrono::milliseconds client;
    std::chrono::milliseconds request;
  };
  // 0 means no limit on that side. The effective limit is 300 ms in every pair, which is why one
  // expected message serves them all.
  const Case cases[] = {{300ms, 0ms}, {0ms, 300ms}, {10s, 300ms}, {300ms, 10s}};
  rpctest::TestServer server;
  // With an empty answer the client is left waiting, so that a timeout is what ends the exchange.
  server.respond("");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.client.count()) + "/" + std::to_string(c.request.count()));
    rpc::HttpClient client(rpc::HttpClientOptions{c.client});
    rpc::HttpRequest request = post(server.url() + "/slow");
    request.timeout = c.request;
    auto started = std::chrono::steady_clock::now();
    try {
      client.send(request);
      ADD_FAILURE() << "no error";
    } catch (const rpc::TransportError& e) {
      EXPECT_TRUE(e.timedOut());
      EXPECT_EQ(std::string(e.what()), "Post \"" + server.url() + "/slow\": timed out after 300 ms");
    }
    // 5 s leaves room for a slow machine yet stays below the 10 s in the last two pairs, so
    // waiting for the larger limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(HttpClient, IgnoresProxySettings) {
  rpctest::TestServer server;
  server.respond(rawResponse("200 OK", {}, "direct"));
  EnvGuard env;
  // The variables are set before the client is built, so settings read at construction would be
  // noticed as well as those read on sending.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, "http://127.0.0.1:9");
  env.set("no_proxy", "");
  rpc::HttpClient client;
  EXPECT_EQ(client.send(post(server.url() + "/")).body, "direct");
}

TEST(HttpClient, RejectsHeaderInjection) {
  rpctest::TestServer server;
  server.respond(rawResponse("200 OK", {}, ""));
  rpc::HttpClient client;
  rpc::HttpRequest request = post(server.url() + "/");
  // Written out as it is, the CR LF would end the Authorization line and make X-Evil a header of
  // its own.
  request.headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}};
  EXPECT_THROW(client.send(request), rpc::TransportError);
  // The refusal has to come before anything is sent; an error after the request went out would be
  // too late.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
