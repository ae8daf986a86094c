// Connect unary calls against a real server on a Unix socket or loopback TCP: the bytes of a request,
// the decoding of answers, and the Connect code and message of every kind of failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "platform/base/zlib_codec.hpp"
#include "platform/rpc/connect.hpp"
#include "support/process.hpp"
#include "tarnwick/agent/v1/local.pb.h"
#include "support/test_rpc_server.hpp"

namespace {

using namespace std::chrono_literals;
using rpc::Code;
using rpctest::rawResponse;
using tarnwick::agent::v1::CreateServiceRequest;
using tarnwick::agent::v1::CreateServiceResponse;
using tarnwick::agent::v1::GetStatusRequest;
using tarnwick::agent::v1::GetStatusResponse;

// The leading slash matters: the path is appended to a base URL whose own trailing slashes have
// been removed.
constexpr std::string_view getStatus = "/tarnwick.agent.v1.LocalService/GetStatus";

// Connections go to the socket file, whatever host the URL names. The 10 s default is far above
// what a local answer takes, so it matters just to tests that provoke a failure.
std::shared_ptr<rpc::HttpClient> socketHttp(const std::string& socket, std::chrono::milliseconds timeout = 10s) {
  rpc::HttpClientOptions options;
  options.timeout = timeout;
  options.unixSocketPath = socket;
  return std::make_shared<rpc::HttpClient>(options);
}

// Runs `call`, which must throw, and returns what it threw.
template <class F>
std::exception_ptr failureOf(F&& call) {
  // Everything is caught and kept as an exception_ptr, so the caller can search the whole chain of
  // nested causes and not just the outermost type.
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call succeeded";
  return nullptr;
}

// The result refers into the exception held by `err`, so the caller must keep that pointer in a
// variable for as long as it uses the reference; passing failureOf(...) in directly would leave it
// dangling. A chain without an RpcError throws, which fails the test and shows the chain's text.
const rpc::RpcError& rpcErrorIn(const std::exception_ptr& err) {
  const auto* found = base::findError<rpc::RpcError>(err);
  if (!found) throw std::runtime_error("no RpcError in: " + base::errorText(err));
  return *found;
}

// A socket bound to an address but not listening: connecting to it is refused.
class BoundSocket {
 public:
  // bind creates the socket file. As listen is not called, a connect finds the file but is refused
  // with ECONNREFUSED, whereas a missing file gives ENOENT.
  explicit BoundSocket(const std::string& unixPath) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the -1 together guarantee that sun_path ends in a NUL, which strncpy
    // does not add when the source fills the space it is given.
    std::strncpy(addr.sun_path, unixPath.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind unix");
  }
  // sin_port is left at 0, which asks the kernel for a free port; getsockname then writes the
  // chosen one back into `addr`. Keeping the socket bound stops another process from taking the
  // port and answering on it.
  BoundSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind tcp");
    }
    // The kernel reports the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { ::close(fd_); }
  // A copy would hold the same descriptor, and the second destructor would close it again, by then
  // perhaps belonging to something else.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Declaration order matters here: the directory must exist before the server binds its socket
// inside it, and the path must be built before server and client use it. Destruction runs
// backwards, so the directory goes last.
class ConnectTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string socket = dir.path() + "/agent.sock";
  rpctest::TestServer server{socket};
  // The name "agent" is not resolved, since the connection goes through the socket; it shows up in
  // the Host header and in error texts.
  rpc::ConnectClient client{socketHttp(socket), "http://agent"};
};

TEST_F(ConnectTest, RequestBytesWithAndWithoutDeadline) {
  // One prepared answer serves both calls below; it stays in force until respond is called again.
  server.respond(rawResponse("200 OK", {"Content-Type: application/proto"}, ""));
  CreateServiceRequest request;
  request.set_name("web");
  request.set_restart("always");
  CreateServiceResponse response;
  client.unary("/tarnwick.agent.v1.LocalService/CreateService", request, response);
  rpc::CallOptions options;
  options.deadline = std::chrono::steady_clock::now() + 5s;
  options.headers = {{"Authorization", "Bearer t0k"}};
  client.unary("/tarnwick.agent.v1.LocalService/CreateService", request, response, options);

  // Field 1 "web", field 4 "always", written out by hand.
  const std::string body = std::string("\x0a\x03") + "web" + std::string("\x22\x06") + "always";
  // Requests are compared byte for byte, so the order of headers counts: the protocol's own come
  // first, then the timeout if there is a deadline, then the caller's, and Content-Length last.
  const std::string head =
      "POST /tarnwick.agent.v1.LocalService/CreateService HTTP/1.1\r\n"
      "Host: agent\r\n"
      "Accept-Encoding: gzip\r\n"
      "Content-Type: application/proto\r\n"
      "Connect-Protocol-Version: 1\r\n";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The 13 bytes are two fields, each a tag, a length and the text: 2 + 3 for "web" and 2 + 6 for
  // "always". The tags are the field number times 8 plus 2 for a length-delimited value: 0x0a for
  // field 1, 0x22 for field 4. Without a deadline no timeout header may appear.
  EXPECT_EQ(requests[0], head + "Content-Length: 13\r\n\r\n" + body);

  // The timeout header carries the time left, which the test can only bound.
  const std::string timeoutName = "Connect-Timeout-Ms: ";
  std::size_t at = requests[1].find(timeoutName);
  ASSERT_NE(at, std::string::npos) << requests[1];
  std::size_t end = requests[1].find("\r\n", at);
  std::string millis = requests[1].substr(at + timeoutName.size(), end - at - timeoutName.size());
  // These two checks come before std::stol, which throws on empty text and would quietly accept a
  // sign or trailing characters.
  ASSERT_FALSE(millis.empty());
  ASSERT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << millis;
  // The time left can only shrink after the deadline is computed, so 5000 is the ceiling. The
  // lower bound allows almost a second for the call to get under way.
  EXPECT_GT(std::stol(millis), 4000);
  EXPECT_LE(std::stol(millis), 5000);
  // With the measured number put back in, the rest of the second request can still be compared
  // exactly.
  EXPECT_EQ(requests[1], head + timeoutName + millis + "\r\nAuthorization: Bearer t0k\r\nContent-Length: 13\r\n\r\n" + body);
}

TEST_F(ConnectTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  server.respond(rawResponse("200 OK", {"Content-Type: application/proto"}, ""));
  // Simply joined to the method path, this base URL would ask for "////tarnwick.agent.v1...",
  // which the check on the request line rules out.
  rpc::ConnectClient slashed(socketHttp(socket), "http://agent///");
  EXPECT_EQ(slashed.baseUrl(), "http://agent");
  GetStatusResponse response;
  slashed.unary(getStatus, GetStatusRequest(), response);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /tarnwick.agent.v1.LocalService/GetStatus HTTP/1.1\r\n")) << requests[0];
}

TEST_F(ConnectTest, DecodesPlainAndGzipBodies) {
  GetStatusResponse sent;
  sent.set_worker_id("w-1");
  // The largest uint64, 2^64 - 1, would be damaged by a detour through a signed integer or a
  // double.
  sent.set_config_version(18446744073709551615ULL);
  sent.set_last_handshake_age_seconds(-1);
  // 2.5 has an exact binary form, so plain equality is enough when it is read back.
  sent.mutable_resources()->set_cpu_cores(2.5);
  const std::string bytes = sent.SerializeAsString();

  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"identity", rawResponse("200 OK", {"Content-Type: application/proto"}, bytes)},
      {"gzip", rawResponse("200 OK", {"Content-Type: application/proto", "Content-Encoding: gzip"},
                           base::deflateData(bytes, base::ZlibWrapper::Gzip))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(c.raw);
    // A new message for each case, so that values decoded in the first cannot hide a failure in
    // the second.
    GetStatusResponse got;
    client.unary(getStatus, GetStatusRequest(), got);
    EXPECT_EQ(got.worker_id(), "w-1");
    EXPECT_EQ(got.config_version(), 18446744073709551615ULL);
    EXPECT_EQ(got.last_handshake_age_seconds(), -1);
    // Reading an unset submessage yields its defaults without complaint, so presence is checked
    // before the value.
    ASSERT_TRUE(got.has_resources());
    EXPECT_EQ(got.resources().cpu_cores(), 2.5);
  }
}

// Protobuf leaves default values off the wire, so a message with nothing set is zero bytes long.
// An empty body is therefore a valid answer and not a missing one.
TEST_F(ConnectTest, EmptySuccessBodyIsTheAllDefaultMessage) {
  server.respond(rawResponse("200 OK", {"Content-Type: application/proto"}, ""));
  GetStatusResponse got;
  // The response starts out filled to show that unary replaces its contents; merging an empty body
  // into it would leave the old values standing.
  got.set_worker_id("left over");
  got.mutable_resources();
  client.unary(getStatus, GetStatusRequest(), got);
  EXPECT_EQ(got.worker_id(), "");
  EXPECT_FALSE(got.has_resources());
}

TEST_F(ConnectTest, UnusableSuccessAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    Code code;
    std::string messageStart;
  };
  // Field 1 claims five bytes but only two follow.
  const std::string truncated = std::string("\x0a\x05") + "ab";
  // The status is 200 throughout, so the failure must come from the content type or the decoding.
  // The code tells two kinds of wrong type apart: text/html did not come from a Connect server and
  // gives Unknown, while application/json is a Connect codec other than the one asked for and
  // gives Internal.
  const Case cases[] = {
      {"malformed protobuf", rawResponse("200 OK", {"Content-Type: application/proto"}, truncated), Code::Internal,
       "unmarshal: "},
      {"not a Connect answer", rawResponse("200 OK", {"Content-Type: text/html"}, "<html>"), Code::Unknown,
       "invalid content-type \"text/html\""},
      {"no content type", rawResponse("200 OK", {}, ""), Code::Unknown, "invalid content-type \"\""},
      {"another codec", rawResponse("200 OK", {"Content-Type: application/json"}, "{}"), Code::Internal,
       "invalid content-type \"application/json\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(c.raw);
    GetStatusResponse got;
    auto thrown = failureOf([&] { client.unary(getStatus, GetStatusRequest(), got); });
    const auto& err = rpcErrorIn(thrown);
    EXPECT_EQ(err.code(), c.code);
    // Just the start is compared, because the wording after "unmarshal: " is a detail of the
    // decoder.
    EXPECT_TRUE(err.message().starts_with(c.messageStart)) << err.message();
  }
}

// Every status a server or proxy is likely to send, with each kind of body.
TEST(ConnectErrors, StatusAndBodyTable) {
  struct Status {
    int status;
    const char* reason;
    Code inferred;
  };
  // `inferred` is the code to expect when the body names none that is usable. Note that 404
  // becomes Unimplemented, not NotFound, and 500 stays Unknown, not Internal.
  const Status statuses[] = {
      {400, "Bad Request", Code::Internal},
      {401, "Unauthorized", Code::Unauthenticated},
      {403, "Forbidden", Code::PermissionDenied},
      {404, "Not Found", Code::Unimplemented},
      {408, "Request Timeout", Code::Unknown},
      {409, "Conflict", Code::Unknown},
      {412, "Precondition Failed", Code::Unknown},
      {413, "Request Entity Too Large", Code::Unknown},
      {415, "Unsupported Media Type", Code::Unknown},
      {429, "Too Many Requests", Code::Unavailable},
      {431, "Request Header Fields Too Large", Code::Unknown},
      {500, "Internal Server Error", Code::Unknown},
      {502, "Bad Gateway", Code::Unavailable},
      {503, "Service Unavailable", Code::Unavailable},
      {504, "Gateway Timeout", Code::Unavailable},
  };
  // Three outcomes: the body's code and message both count; the body's message counts but the code
  // comes from the HTTP status; or the body is ignored and the status line becomes the message.
  enum class Expect { namedCode, inferredWithMessage, inferredWithStatusLine };
  struct Body {
    const char* name;
    const char* contentType;
    std::string body;
    Expect expect;
  };
  // The body is consulted when it is labelled as JSON, so the last row ignores a perfectly good
  // error object sent as text/plain. An unknown code such as "teapot" is dropped without losing
  // the message beside it.
  const Body bodies[] = {
      {"json with a valid code", "application/json", R"({"code":"failed_precondition","message":"disk full"})",
       Expect::namedCode},
      {"json without a code", "application/json", R"({"message":"disk full"})", Expect::inferredWithMessage},
      {"json with a bogus code", "application/json", R"({"code":"teapot","message":"disk full"})",
       Expect::inferredWithMessage},
      {"text", "text/plain", "disk full", Expect::inferredWithStatusLine},
      {"empty", "application/json", "", Expect::inferredWithStatusLine},
      {"json labelled as text", "text/plain", R"({"code":"failed_precondition","message":"disk full"})",
       Expect::inferredWithStatusLine},
  };

  rpctest::TestServer server;
  // One client serves all 15 × 6 combinations, so an error answer must not leave it unable to make
  // the next call.
  rpc::ConnectClient client(std::make_shared<rpc::HttpClient>(), server.url());
  for (const auto& s : statuses) {
    const std::string statusLine = std::to_string(s.status) + " " + s.reason;
    for (const auto& b : bodies) {
      SCOPED_TRACE(statusLine + ", " + b.name);
      server.respond(rawResponse(statusLine, {std::string("Content-Type: ") + b.contentType}, b.body));
      GetStatusResponse got;
      auto thrown = failureOf([&] { client.unary(getStatus, GetStatusRequest(), got); });
    const auto& err = rpcErrorIn(thrown);
      // For 404, the "teapot" body gives Unimplemented with "disk full", the plain text body gives
      // Unimplemented with "404 Not Found", and the valid body gives FailedPrecondition with "disk
      // full".
      Code code = b.expect == Expect::namedCode ? Code::FailedPrecondition : s.inferred;
      std::string message = b.expect == Expect::inferredWithStatusLine ? statusLine : "disk full";
      EXPECT_EQ(err.code(), code);
      EXPECT_EQ(err.message(), message);
      EXPECT_EQ(std::string(err.what()), std::string(rpc::codeName(code)) + ": " + message);
    }
  }
}

TEST(ConnectErrors, UnusualErrorBodies) {
  struct Case {
    const char* name;
    std::string raw;
    Code code;
    std::string text;
  };
  // The fine print of reading an error body. null members count as absent, so the code is inferred
  // and the message is empty, which leaves "unavailable" without a colon. A message of the wrong
  // type spoils the whole object: its "not_found" is ignored too, and 403 decides. A bare "503"
  // gains its standard phrase before it is used as the message, and a gzip body is unpacked before
  // it is parsed.
  const Case cases[] = {
      {"code without a message", rawResponse("404 Not Found", {"Content-Type: application/json"}, R"({"code":"not_found"})"),
       Code::NotFound, "not_found"},
      {"json with a charset", rawResponse("400 Bad Request", {"Content-Type: application/json; charset=utf-8"},
                                          R"({"code":"invalid_argument","message":"bad name"})"),
       Code::InvalidArgument, "invalid_argument: bad name"},
      {"null members", rawResponse("503 Service Unavailable", {"Content-Type: application/json"}, R"({"code":null,"message":null})"),
       Code::Unavailable, "unavailable"},
      {"message not a string", rawResponse("403 Forbidden", {"Content-Type: application/json"}, R"({"code":"not_found","message":5})"),
       Code::PermissionDenied, "permission_denied: 403 Forbidden"},
      {"json array", rawResponse("403 Forbidden", {"Content-Type: application/json"}, R"(["not_found"])"),
       Code::PermissionDenied, "permission_denied: 403 Forbidden"},
      {"truncated json", rawResponse("401 Unauthorized", {"Content-Type: application/json"}, R"({"code":"not_fo)"),
       Code::Unauthenticated, "unauthenticated: 401 Unauthorized"},
      {"no reason phrase", rawResponse("503", {"Content-Type: text/plain"}, "busy"), Code::Unavailable,
       "unavailable: 503 Service Unavailable"},
      {"gzip error body",
       rawResponse("409 Conflict", {"Content-Type: application/json", "Content-Encoding: gzip"},
                   base::deflateData(R"({"code":"already_exists","message":"name taken"})", base::ZlibWrapper::Gzip)),
       Code::AlreadyExists, "already_exists: name taken"},
  };
  rpctest::TestServer server;
  rpc::ConnectClient client(std::make_shared<rpc::HttpClient>(), server.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(c.raw);
    GetStatusResponse got;
    auto thrown = failureOf([&] { client.unary(getStatus, GetStatusRequest(), got); });
    const auto& err = rpcErrorIn(thrown);
    EXPECT_EQ(err.code(), c.code);
    // what() is checked as a whole because it shows how code and message are joined, including the
    // case with no message.
    EXPECT_EQ(std::string(err.what()), c.text);
  }
}

// The program tells "agent not running" apart from other failures by the errno in the chain, and must
// do so at once rather than after the call's timeout.
TEST(ConnectTransport, UnreachableServersFailAtOnceWithTheirErrno) {
  testsupport::TempDir dir;
  const std::string missing = dir.path() + "/missing.sock";
  const std::string refusing = dir.path() + "/refusing.sock";
  // Both sockets have to live until the loop is done: they keep the file's address and the TCP
  // port occupied without anyone accepting.
  BoundSocket unixListenerless(refusing);
  BoundSocket tcpListenerless;

  struct Case {
    const char* name;
    std::shared_ptr<rpc::HttpClient> http;
    std::string baseUrl;
    int errnoValue;
    std::string text;
  };
  const std::string tcpUrl = "http://127.0.0.1:" + std::to_string(tcpListenerless.port());
  // Each text reads from the outside in: the Connect code, the request with its URL, the dial step
  // with the real address, then the system's reason. For the Unix cases the URL says "agent" while
  // the dial part gives the socket path, so a reader can see which file was tried.
  const Case cases[] = {
      {"socket file missing", socketHttp(missing), "http://agent", ENOENT,
       "unavailable: Post \"http://agent/tarnwick.agent.v1.LocalService/GetStatus\": dial unix " + missing +
           ": connect: no such file or directory"},
      {"socket without listener", socketHttp(refusing), "http://agent", ECONNREFUSED,
       "unavailable: Post \"http://agent/tarnwick.agent.v1.LocalService/GetStatus\": dial unix " + refusing +
           ": connect: connection refused"},
      {"tcp port without listener", std::make_shared<rpc::HttpClient>(rpc::HttpClientOptions{10s}), tcpUrl,
       ECONNREFUSED,
       "unavailable: Post \"" + tcpUrl + "/tarnwick.agent.v1.LocalService/GetStatus\": dial tcp 127.0.0.1:" +
           std::to_string(tcpListenerless.port()) + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::ConnectClient client(c.http, c.baseUrl);
    GetStatusResponse got;
    auto started = std::chrono::steady_clock::now();
    auto err = failureOf([&] { client.unary(getStatus, GetStatusRequest(), got); });
    // Well below the clients' 10 s timeout, so a client that kept waiting or retrying until its
    // limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(rpcErrorIn(err).code(), Code::Unavailable);
    EXPECT_EQ(base::errorText(err), c.text);
    // The errno must be found in the chain as a number; having it in the text alone would force
    // callers to match words.
    EXPECT_TRUE(base::chainHasErrno(err, c.errnoValue));
    // The transport error sits beneath the RpcError as its cause, and must still be reachable by
    // type.
    const auto* transport = base::findError<rpc::TransportError>(err);
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->timedOut());
    // Holds for all three cases: no connection was made, so the server cannot have seen the call.
    EXPECT_TRUE(transport->noConnection());
  }
}

TEST(ConnectTransport, SilentServerRunsIntoTheDeadline) {
  testsupport::TempDir dir;
  const std::string socket = dir.path() + "/agent.sock";
  rpctest::TestServer server(socket);
  // The server takes the request but leaves the client without an answer, so time has to run out.
  server.respond("");

  struct Case {
    const char* name;
    std::chrono::milliseconds clientTimeout;
    std::optional<std::chrono::milliseconds> deadlineIn;
    std::size_t requestsSent;
  };
  // Either limit alone must end the call. In the last case the deadline passed before the call
  // began, so it must fail without a request being sent, yet with the same code as the others.
  const Case cases[] = {
      {"client timeout", 300ms, std::nullopt, 1},
      {"call deadline", 10s, 300ms, 1},
      {"deadline already past", 10s, -1ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list of requests grows across the cases, so each case counts from where it
    // began.
    std::size_t before = server.requests().size();
    rpc::ConnectClient client(socketHttp(socket, c.clientTimeout), "http://agent");
    rpc::CallOptions options;
    if (c.deadlineIn) options.deadline = std::chrono::steady_clock::now() + *c.deadlineIn;
    GetStatusResponse got;
    auto started = std::chrono::steady_clock::now();
    auto err = failureOf([&] { client.unary(getStatus, GetStatusRequest(), got, options); });
    // Half of the 10 s client timeout in the second case, which shows that the call's deadline cut
    // the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(rpcErrorIn(err).code(), Code::DeadlineExceeded);
    // What follows the URL may differ between the cases, so just the common start is compared.
    EXPECT_TRUE(base::errorText(err).starts_with(
        "deadline_exceeded: Post \"http://agent/tarnwick.agent.v1.LocalService/GetStatus\": "))
        << base::errorText(err);
    // A TransportError is expected in the chain even when nothing was sent, so callers can ask
    // timedOut() without treating a past deadline separately.
    const auto* transport = base::findError<rpc::TransportError>(err);
    ASSERT_NE(transport, nullptr);
    EXPECT_TRUE(transport->timedOut());
    // Running out of time is not a failure to connect.
    EXPECT_FALSE(transport->noConnection());
    // This separates the last case from the other two: 0 new requests for the deadline already
    // past, 1 where the wait itself ran out. It also shows that a timed-out call is not sent a
    // second time.
    EXPECT_EQ(server.requests().size() - before, c.requestsSent);
  }
}

}  // namespace
