// The proxy engine with real clients: curl through the mixed inbound as an HTTP proxy (absolute form and
// CONNECT), as SOCKS5 with names, SOCKS4 and SOCKS4a, to servers in a second namespace, directly or
// through microsocks there. Every kind of rule decides at least once, and the log says which rule it was.
// Then what a hostile or careless client does to it: a storm of broken requests, the connection and
// association limits, a flood that would take every descriptor the process may open, requests in origin
// form and heads too large, blocked addresses spelt otherwise, empty lines before a request and a
// damaged chunked body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

#include "fixture.hpp"
#include "platform/base/ip_address.hpp"
#include "platform/proxy/document/engine_options.hpp"
#include "proxy_world.hpp"
#include "support/process.hpp"

namespace e2e {
namespace {

constexpr uint16_t ProxyPort = 7890;

std::string document(const std::string& level = "info", bool setSystemProxy = false) {
  const std::string rulesets = TW_RULESETS_DIR;
  return R"({
  "log": {"level": ")" + level + R"("},
  "inbounds": [{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 7890,
                "set_system_proxy": )" + (setSystemProxy ? "true" : "false") + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct"},
                {"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080},
                {"type": "socks", "tag": "udp-egress", "server": "10.200.0.2", "server_port": 1081}],
  "route": {
    "rules": [
      {"domain": ["blocked.test"], "action": "reject"},
      {"domain": ["localhost"], "outbound": "worker-egress"},
      {"rule_set": ["geoip-cn"], "action": "reject"},
      {"rule_set": ["geosite-cn"], "action": "reject"},
      {"process_name": ["curl"], "port": [8081], "outbound": "worker-egress"},
      {"network": ["tcp"], "port": [8082], "outbound": "worker-egress"},
      {"network": ["udp"], "port": [8083], "action": "reject"},
      {"network": ["udp"], "port": [8084], "outbound": "worker-egress"},
      {"domain": ["direct.test", "dual.test"], "outbound": "direct"},
      {"ip_cidr": ["10.200.0.0/24"], "invert": true, "action": "reject"},
      {"network": ["udp"], "port": [8085], "outbound": "udp-egress"}
    ],
    "rule_set": [{"tag": "geoip-cn", "type": "local", "format": "binary", "path": ")" + rulesets + R"(/geoip-cn.srs"},
                 {"tag": "geosite-cn", "type": "local", "format": "binary", "path": ")" + rulesets + R"(/geosite-cn.srs"}],
    "final": "direct",
    "auto_detect_interface": true
  }
})";
}

// A client socket in namespace `ns` connected to the proxy; -1 when it cannot connect.
int connectProxy(const std::string& ns) {
  int fd = -1;
  inNamespace(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ProxyPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

void sendAll(int fd, const std::string& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// What arrives on `fd` until the peer closes, `want` bytes have come, or ten seconds pass.
std::string receive(int fd, size_t want = SIZE_MAX) {
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closes `fd` within ten seconds; what it sends before is read and dropped.
bool closedByPeer(int fd) {
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

std::string roundTrip(const std::string& ns, const std::string& request) {
  const int fd = connectProxy(ns);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string got = receive(fd);
  ::close(fd);
  return got;
}

const std::string Socks5Greeting("\x05\x01\x00", 3);
// A SOCKS5 UDP ASSOCIATE for any client port, after the greeting.
const std::string UdpAssociateRequest = Socks5Greeting + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Asks for a UDP association on `fd`: the method choice and the reply, 12 bytes when the engine answered.
std::string udpAssociate(int fd) {
  sendAll(fd, UdpAssociateRequest);
  return receive(fd, 12);
}

// The relay port in an association's answer from udpAssociate.
uint16_t relayPortOf(const std::string& answer) {
  return static_cast<uint16_t>(static_cast<uint8_t>(answer[10]) << 8 | static_cast<uint8_t>(answer[11]));
}

// The SOCKS5 UDP header for 10.200.0.2:`port`, then `payload`.
std::string datagramTo(uint16_t port, const std::string& payload) {
  return std::string("\x00\x00\x00\x01\x0a\xc8\x00\x02", 8) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff) + payload;
}

// An unbound UDP socket in namespace `ns` that sends `datagram` to the relay on loopback at `relayPort`.
int sendThroughRelay(const std::string& ns, uint16_t relayPort, const std::string& datagram) {
  int fd = -1;
  inNamespace(ns, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  return fd;
}

// The count of open descriptors once connections that are ending have ended: the same for half a second.
int settledDescriptors() {
  int last = openDescriptors();
  for (int same = 0, i = 0; same < 10 && i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = openDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

class ProxyEngineTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"curl", "microsocks", "danted"}) {
      if (programPath(tool).empty()) GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
    }
    // The engine's resolver reads this hosts file: the names of the test live only here.
    // dual.test has an IPv6 address that no route leads to: the IPv4 attempt must still win.
    hosts = tmp.write("hosts", "10.200.0.2 direct.test other.test dual.test\n2001:db8:ffff::1 dual.test\n");
    ::setenv("CARES_HOSTS", hosts.c_str(), 1);
    servers = std::make_unique<OriginServers>(pair->b(), std::vector<uint16_t>{8080, 8081, 8082, 8083, 8084, 8085});
    socks = std::make_unique<testsupport::Background>(
        programPath("ip"), std::vector<std::string>{"netns", "exec", pair->b(), "microsocks", "-i", "10.200.0.2", "-p", "1080"});
    waitForPort(1080);
  }

  void TearDown() override {
    engine.reset();
    if (dante) dante->stop();
    if (socks) socks->stop();
    servers.reset();
    ::unsetenv("CARES_HOSTS");
  }

  void waitForPort(uint16_t port) {
    if (!listening(pair->b(), port)) FAIL() << "nothing listens on 10.200.0.2:" << port;
  }

  void startEngine(proxy::EngineSettings settings = {}, const std::string& level = "info") {
    engine = std::make_unique<EngineInNamespace>(pair->a(), document(level), std::move(settings));
  }

  testsupport::ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> full{"curl", "-sS", "--max-time", "15"};
    full.insert(full.end(), args.begin(), args.end());
    return pair->exec(pair->a(), full);
  }

  testsupport::TempDir tmp;
  std::string hosts;
  std::unique_ptr<OriginServers> servers;
  std::unique_ptr<testsupport::Background> socks;
  std::unique_ptr<testsupport::Background> dante;  // a SOCKS server that carries UDP, when installed
  std::unique_ptr<EngineInNamespace> engine;
};

TEST_F(ProxyEngineTest, CurlThroughEveryProtocolAndRule) {
  startEngine();
  const std::string proxy = "127.0.0.1:7890";
  struct Case {
    std::vector<std::string> args;
    std::string body;       // what the origin server saw as the client's address; empty: refused
    std::string decision;   // the log's account of the decision
  };
  const Case cases[] = {
      // Names resolved by the engine for the direct outbound; passed on unresolved to the SOCKS server.
      {{"--socks5-hostname", proxy, "http://direct.test:8080/"}, "10.200.0.1\n", "-> direct.test:8080 (tcp): direct by rule 8"},
      {{"--socks5-hostname", proxy, "http://localhost:8080/"}, "127.0.0.1\n", "-> localhost:8080 (tcp): worker-egress by rule 1"},
      {{"--socks4a", proxy, "http://direct.test:8080/"}, "10.200.0.1\n", "-> direct.test:8080 (tcp): direct by rule 8"},
      {{"--socks5-hostname", proxy, "http://dual.test:8080/"}, "10.200.0.1\n", "-> dual.test:8080 (tcp): direct by rule 8"},
      {{"--socks4", proxy, "http://10.200.0.2:8081/"}, "10.200.0.2\n", "-> 10.200.0.2:8081 (tcp): worker-egress by rule 4"},
      {{"-x", "http://" + proxy, "http://10.200.0.2:8082/"}, "10.200.0.2\n", "-> 10.200.0.2:8082 (tcp): worker-egress by rule 5"},
      {{"-p", "-x", "http://" + proxy, "http://10.200.0.2:8083/"}, "10.200.0.1\n", "-> 10.200.0.2:8083 (tcp): direct by final"},
      {{"--socks5", proxy, "http://10.200.0.2:8080/"}, "10.200.0.1\n", "-> 10.200.0.2:8080 (tcp): direct by final"},
      // Refused: by name, by the shipped rule sets, by an inverted address rule.
      {{"--socks5-hostname", proxy, "http://blocked.test:8080/"}, "", "-> blocked.test:8080 (tcp): reject by rule 0"},
      {{"--socks5", proxy, "http://1.0.1.5:8080/"}, "", "-> 1.0.1.5:8080 (tcp): reject by rule 2"},
      {{"--socks4a", proxy, "http://www.baidu.com/"}, "", "-> www.baidu.com:80 (tcp): reject by rule 3"},
      {{"-x", "http://" + proxy, "http://other.test:8080/"}, "", "-> other.test:8080 (tcp): reject by rule 9"},
      {{"-p", "-x", "http://" + proxy, "http://10.9.9.9:8080/"}, "", "-> 10.9.9.9:8080 (tcp): reject by rule 9"},
  };
  for (const auto& c : cases) {
    std::string command;
    for (const auto& a : c.args) command += a + " ";
    const int logged = engine->countLog(c.decision);
    const auto r = curl(c.args);
    if (c.body.empty()) {
      EXPECT_TRUE(r.status != 0 || r.out.find("Forbidden") != std::string::npos) << command << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << command << r.err;
      EXPECT_EQ(r.out, c.body) << command;
    }
    EXPECT_EQ(engine->countLog(c.decision), logged + 1) << command;
    if (HasFailure()) {
      for (const auto& line : engine->logLines()) std::cerr << line << "\n";
    }
  }
  // An HTTP proxy refusal answers 403 itself.
  const auto forbidden = curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy, "http://blocked.test/"});
  EXPECT_EQ(forbidden.out, "403");
}

// One client connection, several absolute-form requests: each goes where its own host is routed.
TEST_F(ProxyEngineTest, KeptAliveRequestsAreRoutedOneByOne) {
  startEngine();
  const auto r = curl({"-x", "http://127.0.0.1:7890", "http://direct.test:8080/", "http://10.200.0.2:8082/",
                       "http://direct.test:8080/again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10.200.0.1\n10.200.0.2\n10.200.0.1\n");
  // Three decisions, all for the one client connection curl kept to the proxy.
  std::vector<std::string> clients;
  for (const auto& line : engine->logLines()) {
    if (line.find("(tcp): ") != std::string::npos) clients.push_back(line.substr(0, line.find(" -> ")));
  }
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[1], clients[0]);
  EXPECT_EQ(clients[2], clients[0]);
}

// A SOCKS5 UDP association: datagrams to the direct outbound come back with their source, and the SOCKS
// server that cannot carry UDP makes the engine drop those datagrams with one log line.
TEST_F(ProxyEngineTest, UdpAssociate) {
  startEngine();
  const int control = connectProxy(pair->a());
  ASSERT_GE(control, 0);
  const std::string reply = udpAssociate(control);
  ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPortOf(reply));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int udp = sendThroughRelay(pair->a(), relayPortOf(reply), datagramTo(8080, "ping"));
  auto sendDatagram = [&](const std::string& d) {
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  };
  const std::string answer = receive(udp, 1);
  EXPECT_EQ(answer, datagramTo(8080, "10.200.0.1\n"));
  // Port 8083 is refused for UDP and 8084 goes to the SOCKS server, which has no UDP: both are dropped.
  sendDatagram(datagramTo(8083, "refused"));
  sendDatagram(datagramTo(8084, "through the server"));
  sendDatagram(datagramTo(8080, "again"));
  EXPECT_EQ(receive(udp, 1), datagramTo(8080, "10.200.0.1\n"));
  EXPECT_EQ(engine->countLog("(udp): reject by rule 6"), 1);
  EXPECT_EQ(engine->countLog("UDP through worker-egress refused, datagrams dropped"), 1);

  // Through a SOCKS server that relays UDP: the answer comes from the server's own address.
  dante = startUdpSocksServer(pair->b(), tmp, 1081);
  sendDatagram(datagramTo(8085, "through the server"));
  EXPECT_EQ(receive(udp, 1), datagramTo(8085, "10.200.0.2\n"));
  EXPECT_EQ(engine->countLog("(udp): udp-egress by rule 10"), 1);
  ::close(udp);
  ::close(control);
}

TEST_F(ProxyEngineTest, HostileClientsLeaveNothingBehind) {
  proxy::EngineSettings settings;
  settings.handshakeTimeout = std::chrono::milliseconds(1000);
  startEngine(settings, "warn");
  // One request first, so that everything the engine opens once is open before counting.
  ASSERT_EQ(curl({"--socks5", "127.0.0.1:7890", "http://10.200.0.2:8080/"}).out, "10.200.0.1\n");
  const int before = settledDescriptors();

  const std::string greeting = Socks5Greeting;
  const std::vector<std::string> abuse = {
      "",                                                             // connect and go
      std::string("\x00\xff\x13garbage", 10),                          // no protocol starts so
      std::string("\x05", 1),                                          // half a greeting
      std::string("\x05\x00", 2),                                      // no methods at all
      greeting + std::string("\x05\x01\x00\x03\x00\x00\x50", 7),       // an empty name
      greeting + std::string("\x05\x01\x00\x09", 4),                   // an unknown address type
      greeting + std::string("\x05\x02\x00\x01\x0a\xc8\x00\x02\x00\x50", 10),  // BIND
      greeting + std::string("\x05\x01\x00\x01\x0a\xc8\x00\x02\x00\x09", 10),  // a closed port
      std::string("\x04\x01\x00\x50\x00\x00\x00\x01", 8) + std::string(2000, 'u'),  // a userid without end
      "GET http://direct.test:8080/ HTTP/1.1\r\nHost: direct.test",  // a head without end
      "CONNECT 10.200.0.2 HTTP/1.1\r\n\r\n",                         // CONNECT without a port
      "GET http://10.200.0.2:8080/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      greeting + std::string("\x05\x01\x00\x01\x0a\xc8\x00\x02\x1f\x90", 10) + "GET / HTTP/1.1\r\n",  // relay, then gone
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<int> open;
    for (const auto& bytes : abuse) {
      const int fd = connectProxy(pair->a());
      ASSERT_GE(fd, 0);
      sendAll(fd, bytes);
      if (round % 2 == 0) {
        // Half the rounds end with a reset instead of an orderly close.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      open.push_back(fd);
    }
    for (int fd : open) ::close(fd);
  }
  // Clients that send half a request and then wait are closed at the end of the handshake time.
  const int silent = connectProxy(pair->a());
  const int halfway = connectProxy(pair->a());
  sendAll(halfway, greeting + std::string("\x05\x01", 2));
  EXPECT_TRUE(closedByPeer(silent));
  EXPECT_TRUE(closedByPeer(halfway));
  ::close(silent);
  ::close(halfway);

  EXPECT_EQ(settledDescriptors(), before);
  EXPECT_EQ(curl({"--socks5", "127.0.0.1:7890", "http://10.200.0.2:8080/"}).out, "10.200.0.1\n");
}

// A relayed connection on which nothing moves either way is closed after the idle time, and so is a UDP
// association through which no datagram has passed for its idle time, with its connection.
TEST_F(ProxyEngineTest, SilentRelaysAndAssociationsAreClosed) {
  proxy::EngineSettings settings;
  settings.idleTimeout = std::chrono::milliseconds(1000);
  settings.udpIdleTimeout = std::chrono::milliseconds(1000);
  startEngine(settings, "warn");
  const int fd = connectProxy(pair->a());
  sendAll(fd, Socks5Greeting + std::string("\x05\x01\x00\x01\x0a\xc8\x00\x02\x1f\x90", 10));
  const std::string reply = receive(fd, 12);
  ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);

  const int control = connectProxy(pair->a());
  const std::string associated = udpAssociate(control);
  ASSERT_EQ(associated.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  const int udp = sendThroughRelay(pair->a(), relayPortOf(associated), datagramTo(8080, "ping"));
  EXPECT_EQ(receive(udp, 1), datagramTo(8080, "10.200.0.1\n"));
  EXPECT_TRUE(closedByPeer(control));
  ::close(control);
  ::close(udp);
}

// Closing the engine ends the connections it still serves and gives back every descriptor it took.
TEST_F(ProxyEngineTest, CloseEndsOpenConnections) {
  const int before = settledDescriptors();
  startEngine({}, "warn");
  const int relayed = connectProxy(pair->a());
  sendAll(relayed, Socks5Greeting + std::string("\x05\x01\x00\x01\x0a\xc8\x00\x02\x1f\x90", 10));
  ASSERT_EQ(receive(relayed, 12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  const int waiting = connectProxy(pair->a());
  sendAll(waiting, std::string("\x05\x01", 2));
  engine->close();
  EXPECT_TRUE(closedByPeer(relayed));
  EXPECT_TRUE(closedByPeer(waiting));
  ::close(relayed);
  ::close(waiting);
  EXPECT_EQ(settledDescriptors(), before);
}

// True once `attempt` succeeds, tried for about ten seconds: what the engine frees when a client goes is
// freed on its loop a moment after the client's close, and a silent client goes at its handshake time.
bool eventually(const std::function<bool()>& attempt) {
  for (int i = 0; i < 500; ++i) {
    if (attempt()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A fresh client's SOCKS5 greeting is answered; false when the engine closes the connection instead, or
// this process has no descriptor left for the client.
bool greetingServed(const std::string& ns) {
  const int fd = connectProxy(ns);
  if (fd < 0) return false;
  sendAll(fd, Socks5Greeting);
  const bool served = receive(fd, 2) == std::string("\x05\x00", 2);
  ::close(fd);
  return served;
}

TEST_F(ProxyEngineTest, ConnectionLimitRefusesAndRecovers) {
  proxy::EngineSettings settings;
  settings.maxConnections = 3;
  settings.maxUdpAssociations = 2;
  startEngine(settings, "warn");
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectProxy(pair->a()));
    sendAll(held.back(), Socks5Greeting);
    ASSERT_EQ(receive(held.back(), 2), std::string("\x05\x00", 2));  // served
  }
  for (int i = 0; i < 2; ++i) {
    const int refused = connectProxy(pair->a());
    EXPECT_TRUE(closedByPeer(refused));
    ::close(refused);
  }
  EXPECT_EQ(engine->countLog("connections being served, the limit: new ones are refused"), 1);
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return greetingServed(pair->a()); }));
  EXPECT_EQ(engine->countLog("below the limit of 3 connections again"), 1);
  for (int fd : held) ::close(fd);
  held.clear();

  // Two UDP associations at once: the third is refused with a general failure while they are open.
  const std::string granted("\x05\x00\x05\x00", 4);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] {
      const int fd = connectProxy(pair->a());
      if (udpAssociate(fd).substr(0, 4) == granted) return held.push_back(fd), true;
      ::close(fd);
      return false;
    }));
  }
  const int third = connectProxy(pair->a());
  EXPECT_EQ(udpAssociate(third).substr(0, 4), std::string("\x05\x00\x05\x01", 4));
  EXPECT_TRUE(closedByPeer(third));
  ::close(third);
  EXPECT_EQ(engine->countLog("2 UDP associations open, the limit: new ones are refused"), 1);
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    const int fd = connectProxy(pair->a());
    const bool ok = udpAssociate(fd).substr(0, 4) == granted;
    ::close(fd);
    return ok;
  }));
  EXPECT_EQ(engine->countLog("below the limit of 2 UDP associations again"), 1);
  for (int fd : held) ::close(fd);
}

// Another process that floods the engine's listener from namespace `ns`: UDP associations first, each
// sent one datagram so that it opens its way out, then connections that never send a byte. It holds them
// until destroyed. Its own descriptors do not count against this process's limit.
class Flood {
 public:
  Flood(const std::string& ns, int associations, int silent) {
    const int netns = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int report[2];
    int release[2];
    if (netns < 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("flood setup");
    const std::string datagram = datagramTo(8080, "flood");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads.
      ::close(report[0]);
      ::close(release[1]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(1);
      int counts[2] = {0, 0};  // associations granted, silent connections opened
      for (int i = 0; i < associations; ++i) {
        const int fd = connectLoopback();
        if (fd < 0 || ::send(fd, UdpAssociateRequest.data(), UdpAssociateRequest.size(), MSG_NOSIGNAL) < 0) break;
        char reply[12];
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < sizeof reply && ::poll(&p, 1, 5'000) > 0) {
          const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < sizeof reply) break;  // no answer: the engine has stopped answering
        if (reply[3] != 0) continue;    // refused
        ++counts[0];
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        std::memcpy(&relay.sin_port, reply + 10, 2);  // in network order already
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      }
      for (int i = 0; i < silent && connectLoopback() >= 0; ++i) ++counts[1];
      (void)!::write(report[1], counts, sizeof counts);
      char none;
      (void)!::read(release[0], &none, 1);
      ::_exit(0);
    }
    ::close(netns);
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    const bool reported = ::read(report[0], counts_, sizeof counts_) == sizeof counts_;
    ::close(report[0]);
    if (!reported) throw std::runtime_error("the flood did not report");
  }
  ~Flood() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  int associationsGranted() const { return counts_[0]; }
  int silentOpened() const { return counts_[1]; }

 private:
  static int connectLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ProxyPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? fd : -1;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  int counts_[2] = {0, 0};
};

// This process's soft descriptor limit for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{soft, saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Under a descriptor limit of 512 (the engine sizes its limits by it, whatever the settings say), a
// flood of UDP associations and silent connections from another process is refused past the limits:
// the process can still open the files of its own work, and once the silent connections have had their
// handshake time, a fresh client is served.
TEST_F(ProxyEngineTest, FloodUnderALowDescriptorLimitLeavesRoom) {
  const DescriptorLimit limit(512);
  proxy::EngineSettings settings;
  settings.handshakeTimeout = std::chrono::milliseconds(3000);
  startEngine(settings, "warn");
  const Flood flood(pair->a(), 200, 400);
  EXPECT_GT(flood.associationsGranted(), 0);
  EXPECT_LT(flood.associationsGranted(), 200);
  EXPECT_EQ(flood.silentOpened(), 400);
  EXPECT_EQ(engine->countLog("UDP associations open, the limit: new ones are refused"), 1);
  EXPECT_EQ(engine->countLog("connections being served, the limit: new ones are refused"), 1);

  std::vector<int> files;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    files.push_back(fd);
  }
  EXPECT_EQ(files.size(), 64u) << "files this process could open while flooded";
  for (int fd : files) ::close(fd);

  ASSERT_TRUE(eventually([&] { return greetingServed(pair->a()); }));
  EXPECT_EQ(engine->countLog("connections again: new ones are served"), 1);
}

TEST_F(ProxyEngineTest, RequestsMeantForAWebServerAndHugeHeadsAreRefused) {
  startEngine({}, "warn");
  for (int i = 0; i < 2; ++i) {
    const std::string r = roundTrip(pair->a(), "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:7890\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << r;
  }
  EXPECT_EQ(engine->countLog("meant for a web server, not a proxy"), 1);
  const std::string huge = "GET http://direct.test:8080/ HTTP/1.1\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(roundTrip(pair->a(), huge).substr(0, 12), "HTTP/1.1 431");
}

// The SOCKS5 CONNECT request for `host` and `port` after the greeting: an address as its bytes (ATYP 1 or
// 4), anything else, or an address when `asName`, as a name (ATYP 3).
std::string socks5Connect(const std::string& host, uint16_t port, bool asName) {
  std::string r = Socks5Greeting + std::string("\x05\x01\x00", 3);
  const auto ip = base::tryParseIpAddress(host);
  if (ip && !asName) {
    r += ip->is4() ? '\x01' : '\x04';
    r.append(reinterpret_cast<const char*>(ip->bytes().data()), ip->byteLength());
  } else {
    r += '\x03';
    r += static_cast<char>(host.size());
    r += host;
  }
  return r + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// A block rule on the loopback addresses holds for every spelling of them, and for the unspecified
// address, which reaches them too, over SOCKS5, SOCKS4a, HTTP CONNECT, an absolute-form request and a
// UDP association; a server on loopback that the rule guards hears nothing.
TEST_F(ProxyEngineTest, EverySpellingOfABlockedAddressIsRefused) {
  const uint16_t guarded = 8090;
  OriginServers loopback(pair->a(), {guarded});
  engine = std::make_unique<EngineInNamespace>(pair->a(), R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 7890}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"rules": [{"ip_cidr": ["127.0.0.0/8", "::1/128"], "action": "reject"}], "final": "direct"}
})");
  struct Case {
    std::string host;
    bool asName;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.2", false}, {"::ffff:127.0.0.2", true}, {"::ffff:7f00:2", true}, {"127.000.000.002", true},
      {"127.0.0.02", true},        {"2130706434", true},       {"0x7f.1", true},        {"127.1", true},
      {"0.0.0.0", false},          {"::", false},              {"::ffff:0.0.0.0", false}, {"0.0.0.0", true},
      {"0", true},
  };
  const std::string notAllowed("\x05\x00\x05\x02", 4);
  for (const auto& c : cases) {
    const std::string request = socks5Connect(c.host, guarded, c.asName);
    const int fd = connectProxy(pair->a());
    ASSERT_GE(fd, 0);
    sendAll(fd, request);
    EXPECT_EQ(receive(fd, 4).substr(0, 4), notAllowed) << c.host << (c.asName ? " as a name" : "");
    ::close(fd);
  }
  for (const std::string host : {"127.1", "0x7f.0.0.2", "::ffff:127.0.0.2", "0.0.0.0"}) {
    const std::string request = std::string("\x04\x01\x1f\x9a\x00\x00\x00\x01\x00", 9) + host + '\0';
    EXPECT_EQ(roundTrip(pair->a(), request).substr(0, 2), std::string("\x00\x5b", 2)) << "SOCKS4a " << host;
  }
  for (const std::string authority : {"[::ffff:127.0.0.2]", "[::ffff:7f00:2]", "127.000.000.002", "2130706434", "0x7f.1",
                                      "127.1", "0.0.0.0", "[::]", "[::ffff:0.0.0.0]", "0"}) {
    const std::string target = authority + ":" + std::to_string(guarded);
    const std::string connect = roundTrip(pair->a(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(connect.substr(0, 12), "HTTP/1.1 403") << "CONNECT " << target << ": " << connect;
    const std::string get = roundTrip(pair->a(), "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(get.substr(0, 12), "HTTP/1.1 403") << "GET " << target << ": " << get;
  }
  // Of the loopback spellings 8 came over SOCKS5, 3 over SOCKS4a and 6 twice over HTTP; of the unspecified
  // ones 5, 1 and 4 twice.
  EXPECT_EQ(engine->countLog("(tcp): reject by rule 0"), 8 + 3 + 12);
  EXPECT_EQ(engine->countLog("(tcp): reject, the unspecified address"), 5 + 1 + 8);
  EXPECT_EQ(engine->countLog("(tcp): direct"), 0);

  // Datagrams to the guarded server in any spelling are dropped; one elsewhere is answered.
  const int control = connectProxy(pair->a());
  ASSERT_GE(control, 0);
  sendAll(control, Socks5Greeting + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  const std::string reply = receive(control, 12);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11])));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int udp = -1;
  inNamespace(pair->a(), [&] { udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  for (const auto& [host, asName] : {std::pair<std::string, bool>{"::ffff:127.0.0.2", false}, {"127.1", true}, {"0.0.0.0", false}}) {
    // The header of a UDP request is that of a CONNECT, after RSV and FRAG.
    const std::string d = std::string("\x00\x00\x00", 3) + socks5Connect(host, guarded, asName).substr(Socks5Greeting.size() + 3) + host;
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  const std::string elsewhere = std::string("\x00\x00\x00\x01\x0a\xc8\x00\x02\x1f\x90", 10);
  const std::string ping = elsewhere + "ping";
  ::sendto(udp, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  EXPECT_EQ(receive(udp, 1), elsewhere + "10.200.0.1\n");
  EXPECT_EQ(engine->countLog("(udp): reject"), 3);
  ::close(udp);
  ::close(control);
  if (HasFailure()) {
    for (const auto& line : engine->logLines()) std::cerr << line << "\n";
  }
}

// Empty lines before a request are skipped, a few of them; a chunked body whose framing breaks is answered
// 400 rather than by a silent close.
TEST_F(ProxyEngineTest, EmptyLinesBeforeARequestAndADamagedChunkedBody) {
  startEngine({}, "warn");
  const std::string get = "GET http://10.200.0.2:8080/ HTTP/1.1\r\nHost: 10.200.0.2:8080\r\nConnection: close\r\n\r\n";
  for (const std::string before : {"\r\n", "\n", "\r\n\r\n\r\n\r\n"}) {
    const std::string r = roundTrip(pair->a(), before + get);
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n10.200.0.1\n")) << r;
  }
  EXPECT_EQ(roundTrip(pair->a(), "\r\n\r\n\r\n\r\n\r\n" + get).substr(0, 12), "HTTP/1.1 400");

  const std::string post = "POST http://10.200.0.2:8080/ HTTP/1.1\r\nHost: 10.200.0.2:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX\r\n0\r\n\r\n", "ffffffffffffffffff\r\n"}) {
    const std::string r = roundTrip(pair->a(), post + body);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << body << ": " << r;
  }
}

// Without a desktop session for the user there is no proxy setting to change: one log line says so,
// and the engine serves all the same.
TEST_F(ProxyEngineTest, NoDesktopSessionMeansNothingToSet) {
  if (::access(("/run/user/" + std::to_string(::getuid()) + "/bus").c_str(), F_OK) == 0) {
    GTEST_SKIP() << "this user has a desktop session bus";
  }
  engine = std::make_unique<EngineInNamespace>(pair->a(), document("warn", true));
  EXPECT_EQ(curl({"--socks5", "127.0.0.1:7890", "http://10.200.0.2:8080/"}).out, "10.200.0.1\n");
  EXPECT_EQ(engine->countLog("system proxy: no desktop session for "), 1);
  EXPECT_EQ(engine->countLog(": nothing to set"), 1);
  engine->close();
}

TEST_F(ProxyEngineTest, BusyPortIsAStartErrorNamingTheAddress) {
  startEngine({}, "warn");
  try {
    EngineInNamespace second(pair->a(), document("warn"));
    FAIL() << "a second engine started on the same port";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "listen on 127.0.0.1:7890: address already in use");
  }
}

// What build refuses before anything listens.
TEST(ProxyEngineBuild, RefusesUnreadableRuleSets) {
  const std::string outbounds = R"("outbounds": [{"type": "direct", "tag": "direct"}])";
  const std::string missing = R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "::1", "listen_port": 7890}], )" +
                              outbounds + R"(, "route": {"rule_set": [{"tag": "geosite-x", "type": "local", "format": "binary",
                                                                      "path": "/nonexistent/geosite-x.srs"}]}})";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "rule set geosite-x (/nonexistent/geosite-x.srs): "},
  };
  for (const auto& [document, message] : cases) {
    try {
      proxy::Engine::build(proxy::parseEngineOptions(document), {});
      ADD_FAILURE() << document;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    }
  }
}

}  // namespace
}  // namespace e2e
