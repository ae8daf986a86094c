// Process-owner lookup against real sockets: a child program connects (TCP) or sends (UDP) to a socket
// of this test over loopback, and the name found for the client's endpoint must be the child's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/proxy/protocol/process_owner.hpp"

namespace {

const std::string ProbeProgram = TW_OWNER_PROBE;

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

proxy::SocketEndpoint endpointOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return {base::IpAddress::v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &a.sin6_addr, 16);
  return {base::IpAddress::v6(bytes), ntohs(a.sin6_port)};
}

// A socket of the test bound to a loopback address and an ephemeral port (listening, for TCP).
struct Server {
  int fd = -1;
  proxy::SocketEndpoint local;
  ~Server() {
    if (fd >= 0) close(fd);
  }
};

void openServer(Server& s, proxy::Network network, const char* address) {
  sockaddr_storage ss{};
  socklen_t length = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(ss).sin_addr) == 1) {
    ss.ss_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else {
    ASSERT_EQ(inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr), 1);
    ss.ss_family = AF_INET6;
    family = AF_INET6;
    length = sizeof(sockaddr_in6);
  }
  s.fd = socket(family, network == proxy::Network::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  ASSERT_GE(s.fd, 0);
  ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&ss), length), 0) << std::strerror(errno);
  if (network == proxy::Network::Tcp) {
    ASSERT_EQ(listen(s.fd, 4), 0);
  }
  length = sizeof ss;
  ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &length), 0);
  s.local = endpointOf(ss);
}

// The probe as a child process, optionally as another user; ends when its standard input is closed.
class Probe {
 public:
  Probe(const std::string& mode, const std::string& address, uint16_t port, uid_t asUser = 0) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (asUser != 0 && (setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(126);
      const std::string portText = std::to_string(port);
      execl(ProbeProgram.c_str(), ProbeProgram.c_str(), mode.c_str(), address.c_str(), portText.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Probe() {
    close(input_);
    close(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool ready() {
    char line[6] = {};
    std::size_t got = 0;
    while (got < 6) {
      const ssize_t n = read(output_, line + got, 6 - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return std::string(line, 6) == "ready\n";
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The client's endpoint as the test's socket sees it: the accepted connection's peer, or the sender
// of the datagram.
proxy::SocketEndpoint clientOf(const Server& server, proxy::Network network, int& accepted) {
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  if (network == proxy::Network::Tcp) {
    accepted = accept(server.fd, reinterpret_cast<sockaddr*>(&ss), &length);
    EXPECT_GE(accepted, 0);
  } else {
    char byte;
    EXPECT_EQ(recvfrom(server.fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), &length), 1);
  }
  return endpointOf(ss);
}

bool ipv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST(ProcessOwner, FindsTheClientProgram) {
  struct Row {
    const char* name;
    proxy::Network network;
    const char* mode;
    const char* address;
    uid_t user;
  };
  std::vector<Row> rows = {
      {"tcp over IPv4", proxy::Network::Tcp, "tcp", "127.0.0.1", 0},
      {"udp from an unconnected socket", proxy::Network::Udp, "udp", "127.0.0.1", 0},
      {"udp from a connected socket", proxy::Network::Udp, "udp-connected", "127.0.0.1", 0},
  };
  if (ipv6Loopback()) {
    rows.push_back({"tcp over IPv6", proxy::Network::Tcp, "tcp", "::1", 0});
    rows.push_back({"udp over IPv6", proxy::Network::Udp, "udp", "::1", 0});
  }
  // Tests run as root; a client of another user is found among the processes looked at second.
  if (geteuid() == 0) rows.push_back({"tcp from another user", proxy::Network::Tcp, "tcp", "127.0.0.1", 65534});

  proxy::ProcessOwners owners(4);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server server;
    openServer(server, row.network, row.address);
    Probe probe(row.mode, row.address, server.local.port, row.user);
    ASSERT_TRUE(probe.ready());
    int accepted = -1;
    const auto client = clientOf(server, row.network, accepted);
    EXPECT_EQ(owners.processNameOf(row.network, client, server.local), baseName(ProbeProgram));
    // Asked again, the answer comes from the cache and is the same.
    EXPECT_EQ(owners.processNameOf(row.network, client, server.local), baseName(ProbeProgram));
    // The same client seen through an IPv4-mapped address, as a dual-stack listener reports it.
    if (client.address.is4()) {
      const proxy::SocketEndpoint mappedClient{*base::tryParseIpAddress("::ffff:" + client.address.toString()), client.port};
      const proxy::SocketEndpoint mappedServer{*base::tryParseIpAddress("::ffff:" + server.local.address.toString()),
                                               server.local.port};
      EXPECT_EQ(owners.processNameOf(row.network, mappedClient, mappedServer), baseName(ProbeProgram));
    }
    if (accepted >= 0) close(accepted);
  }
}

TEST(ProcessOwner, NothingForAnEndpointWithoutSocket) {
  Server server;
  openServer(server, proxy::Network::Tcp, "127.0.0.1");
  proxy::ProcessOwners owners;
  // The listener's own port is not the source of any connection to itself.
  const proxy::SocketEndpoint nobody{server.local.address, server.local.port};
  EXPECT_EQ(owners.processNameOf(proxy::Network::Tcp, nobody, server.local), std::nullopt);
  EXPECT_EQ(owners.processNameOf(proxy::Network::Tcp, {*base::tryParseIpAddress("::1"), 1}, server.local), std::nullopt);
}

}  // namespace
