// The control plane's connection limits over real sockets: a peer that stalls at any stage, from the
// TLS handshake to idling between requests, is closed after its timeout, and one client address
// holds only so many connections at once while other addresses and its open connections carry on; on
// loopback, which local clients share, a new connection takes the place of the longest waiting one.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "control_fixture.hpp"

namespace labtest {
namespace {

using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Far beyond the one-second timeouts of these servers, far below the ten seconds that a stalled
// handshake used to be given.
constexpr auto Patience = std::chrono::seconds(5);

unsigned short portOf(const std::string& url) {
  return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// One TCP connection to the lab from a chosen loopback address, speaking TLS (trusting the lab's CA
// alone) once startTls is called, raw bytes before that.
class Probe {
 public:
  explicit Probe(unsigned short port, const std::string& from = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      const std::string reason = std::strerror(errno);
      close(fd_);
      throw std::runtime_error("connect from " + from + ": " + reason);
    }
  }

  ~Probe() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    close(fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void startTls(const std::string& caFile) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_ || SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
      throw std::runtime_error("TLS context");
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      throw std::runtime_error("TLS handshake with the lab failed");
    }
  }

  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    const ssize_t sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                              : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("send to the lab failed");
  }

  // Everything the server sent before it closed the connection, or nullopt when the connection is
  // still open after `patience`.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds patience = Patience) {
    const auto deadline = Clock::now() + patience;
    std::string received;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char chunk[4096];
      errno = 0;
      const int got = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      if (got > 0) {
        received.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      const bool timedOut =
          errno == EAGAIN || errno == EWOULDBLOCK || (ssl_ && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ);
      ERR_clear_error();
      if (timedOut) return std::nullopt;
      return received;
    }
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

class ControlTimeoutTest : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    startServer(
        {false, {"--handshake-timeout", "1", "--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "1"}});
  }
};

TEST_F(ControlTimeoutTest, APeerThatStallsAtAnyStageIsClosed) {
  const std::string hello = "GET /healthz HTTP/1.1\r\nHost: lab\r\n\r\n";
  struct Row {
    const char* stage;
    bool tls;                // handshake first
    std::string send;        // then these bytes, and nothing more
    const char* answerPart;  // what comes back before the close; "" for nothing
  };
  const std::vector<Row> rows{
      {"no handshake at all", false, "", ""},
      {"half a TLS hello", false, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"a handshake, then nothing", true, "", ""},
      {"half a request header", true, "GET /healthz HTTP/1.1\r\nHost: lab\r\n", ""},
      {"a header, then part of the body", true,
       "POST " + Account +
           "RequestLoginCode HTTP/1.1\r\nHost: lab\r\nContent-Type: application/proto\r\n"
           "Content-Length: 100\r\n\r\nabc",
       ""},
      {"an answered request, then idling", true, hello, "HTTP/1.1 200 OK"},
  };
  for (const Row& row : rows) {
    Probe probe(portOf(lab().url()));
    if (row.tls) probe.startTls(lab().caFile());
    probe.send(row.send);
    const auto received = probe.readUntilClosed();
    if (!received) {
      ADD_FAILURE() << row.stage << ": the connection was still open";
    } else if (*row.answerPart == '\0') {
      EXPECT_EQ(*received, "") << row.stage;
    } else {
      EXPECT_THAT(*received, HasSubstr(row.answerPart)) << row.stage;
    }
  }

  // A peer that keeps up is served as ever.
  Probe brisk(portOf(lab().url()));
  brisk.startTls(lab().caFile());
  brisk.send("GET /healthz HTTP/1.1\r\nHost: lab\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(brisk.readUntilClosed().value_or("still open"), HasSubstr("HTTP/1.1 200 OK"));
}

class ControlConnectionCapTest : public ControlTest {
 protected:
  static constexpr int Cap = 3;
  // Plain HTTP, so that held connections can be used later with raw bytes; long timeouts, so that
  // nothing held is closed for idling while the test runs.
  static void SetUpTestSuite() {
    startServer(
        {true, {"--connections-per-client", std::to_string(Cap), "--header-timeout", "600", "--idle-timeout", "600"}});
  }
};

// Every local client shares a loopback address: one that holds the cap of connections there without
// sending a request cannot lock out the others. The next connection takes the place of the one that
// has waited longest; the rest stay usable, and another address keeps its own connections.
TEST_F(ControlConnectionCapTest, OneClientHoldsOnlySoManyConnections) {
  const unsigned short port = portOf(lab().url());
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: lab\r\nConnection: close\r\n\r\n";
  const std::string keptAlive = "GET /healthz HTTP/1.1\r\nHost: lab\r\n\r\n";
  std::vector<std::unique_ptr<Probe>> held;
  for (int i = 0; i < Cap; ++i) held.push_back(std::make_unique<Probe>(port));
  // The newest held connection is answered and kept alive: it goes on to idle between requests.
  held.back()->send(keptAlive);

  Probe fresh(port);
  fresh.send(health);
  EXPECT_THAT(fresh.readUntilClosed().value_or("still open"), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(held.front()->readUntilClosed(), std::optional<std::string>("")) << "the longest waiting one stayed open";

  // Another client address has its own connections; the other held ones still work.
  Probe neighbour(port, "127.0.0.2");
  neighbour.send(health);
  EXPECT_THAT(neighbour.readUntilClosed().value_or("still open"), HasSubstr("HTTP/1.1 200 OK"));
  held[1]->send(health);
  EXPECT_THAT(held[1]->readUntilClosed().value_or("still open"), HasSubstr("HTTP/1.1 200 OK"));
  held.back()->send(health);
  EXPECT_THAT(held.back()->readUntilClosed().value_or("still open"),
              testing::AllOf(HasSubstr("HTTP/1.1 200 OK"), HasSubstr("Connection: close")));
}

}  // namespace
}  // namespace labtest
