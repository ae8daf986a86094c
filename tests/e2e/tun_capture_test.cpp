// TUN capture end to end, in namespaces the test creates: curl and a UDP client without any proxy
// setting in the device namespace are routed by the document, direct, through the SOCKS servers standing
// for the worker, or refused; a flood of UDP flows leaves the engine serving within its limits; where
// IPv6 is disabled the capture starts for IPv4; the routing tables and rules are exactly as before once
// the engine has closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "proxy_world.hpp"
#include "support/lab_dns.hpp"
#include "support/process.hpp"

namespace e2e {
namespace {

const char* const Document = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "twcap0", "address": ["172.19.0.1/30"],
                "auto_route": true, "strict_route": true, "route_exclude_address": ["10.77.0.0/16"]}],
  "outbounds": [{"type": "direct", "tag": "direct"},
                {"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080},
                {"type": "socks", "tag": "udp-egress", "server": "10.200.0.2", "server_port": 1081}],
  "route": {
    "rules": [
      {"network": ["tcp"], "port": [8082], "outbound": "worker-egress"},
      {"network": ["tcp"], "port": [8083], "action": "reject"},
      {"network": ["udp"], "port": [8083], "action": "reject"},
      {"network": ["udp"], "port": [8084], "outbound": "worker-egress"},
      {"network": ["udp"], "port": [8085], "outbound": "udp-egress"}
    ],
    "final": "direct"
  }
})";

// A UDP socket in namespace `ns`, as a program that knows nothing of proxies has.
class UdpClient {
 public:
  UdpClient(const std::string& ns, int family) : family_(family) {
    inNamespace(ns, [&] { fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void sendTo(const std::string& address, uint16_t port, const std::string& payload) const {
    const auto [to, length] = socketAddress(address, port);
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
  }

  // From now on only `address`:`port` is heard, and a "port unreachable" from there is seen.
  void connect(const std::string& address, uint16_t port) const {
    const auto [to, length] = socketAddress(address, port);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&to), length), 0);
  }

  void send(const std::string& payload) const { ::send(fd_, payload.data(), payload.size(), 0); }

  // The next datagram to arrive within `seconds`, or the error that came instead ("error: ..."); empty
  // when nothing did.
  std::string receive(int seconds) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return "";
    char buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("error: ") + std::strerror(errno);
  }

 private:
  std::pair<sockaddr_storage, socklen_t> socketAddress(const std::string& address, uint16_t port) const {
    sockaddr_storage to{};
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      return {to, sizeof *v4};
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    return {to, sizeof *v6};
  }

  int family_;
  int fd_ = -1;
};

class TunCaptureTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"curl", "microsocks", "danted", "sysctl"}) {
      if (programPath(tool).empty()) GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
    }
    // The worker's SOCKS server resolves the names it is given from a hosts file of namespace b's own,
    // which `ip netns exec` puts in place of /etc/hosts.
    hostsDir = "/etc/netns/" + pair->b();
    std::filesystem::create_directories(hostsDir);
    std::ofstream(hostsDir + "/hosts") << "127.0.0.1 localhost\n10.200.0.2 site.worker.test\n";
    servers = std::make_unique<OriginServers>(pair->b(), std::vector<uint16_t>{8080, 8082, 8083, 8084, 8085});
    socks = std::make_unique<testsupport::Background>(
        programPath("ip"), std::vector<std::string>{"netns", "exec", pair->b(), "microsocks", "-i", "10.200.0.2", "-p", "1080"});
    pair->mustExec(pair->a(), {"ip", "route", "add", "default", "via", NetnsPair::OuterB});
    pair->mustExec(pair->a(), {"ip", "-6", "address", "add", "fd00:200::1/64", "dev", "va", "nodad"});
    pair->mustExec(pair->b(), {"ip", "-6", "address", "add", "fd00:200::2/64", "dev", "vb", "nodad"});
    pair->mustExec(pair->a(), {"ip", "-6", "route", "add", "default", "via", "fd00:200::2"});
    // An address in duplicate address detection (the link-local one of va) adds its route when that
    // ends: the routing is compared once none is left.
    for (int i = 0; i < 100 && !pair->mustExec(pair->a(), {"ip", "-6", "address", "show", "tentative"}).out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void TearDown() override {
    engine.reset();
    if (dante) dante->stop();
    if (socks) socks->stop();
    servers.reset();
    if (!hostsDir.empty()) std::filesystem::remove_all(hostsDir);
  }

  // Every rule and every route of namespace a, both families.
  std::string routing() {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      out += pair->mustExec(pair->a(), {"ip", family, "rule", "show"}).out;
      out += pair->mustExec(pair->a(), {"ip", family, "route", "show", "table", "all"}).out;
    }
    return out;
  }

  testsupport::ProcessResult curl(const std::string& url) {
    return pair->exec(pair->a(), {"curl", "-sS", "--noproxy", "*", "--max-time", "15", url});
  }

  // The answer of the origin's UDP port 8080 to a new flow from namespace a: what it saw the datagram
  // come from. A datagram lost in a full queue is sent again.
  std::string udpAnswer(int family, const std::string& origin) {
    const UdpClient client(pair->a(), family);
    for (int attempt = 0; attempt < 5; ++attempt) {
      client.sendTo(origin, 8080, "ping");
      if (std::string answer = client.receive(3); !answer.empty()) return answer;
    }
    return "";
  }

  void dumpLogOnFailure() {
    if (!HasFailure() || !engine) return;
    for (const auto& line : engine->logLines()) std::cerr << line << "\n";
  }

  // A DNS query from namespace a to any address, over UDP or TCP: dig's short answer.
  std::string dig(const std::string& name, const std::string& type, bool tcp = false) {
    std::vector<std::string> args = {"dig", "+short", "+tries=1", "+time=5", "@192.0.2.53", name, type};
    if (tcp) args.push_back("+tcp");
    return pair->exec(pair->a(), args).out;
  }

  // Fetches `url` from namespace a with `name`:`port` resolved to `address`, as a program that looked
  // the name up itself would.
  testsupport::ProcessResult curlResolved(const std::string& name, uint16_t port, const std::string& address) {
    const std::string url = "http://" + name + ":" + std::to_string(port) + "/";
    return pair->exec(pair->a(), {"curl", "-sS", "--noproxy", "*", "--max-time", "15", "--resolve",
                                  name + ":" + std::to_string(port) + ":" + address, url});
  }

  testsupport::TempDir tmp;
  std::string hostsDir;
  std::unique_ptr<OriginServers> servers;
  std::unique_ptr<testsupport::Background> socks;
  std::unique_ptr<testsupport::Background> dante;  // the worker's egress that carries UDP
  std::unique_ptr<EngineInNamespace> engine;
};

TEST_F(TunCaptureTest, AProgramThatKnowsNoProxyIsRoutedByTheDocument) {
  const std::string before = routing();
  engine = std::make_unique<EngineInNamespace>(pair->a(), Document);
  const struct Case {
    std::string url;
    std::string body;      // the address the origin saw the connection come from; empty: refused
    std::string decision;  // the log's account
  } cases[] = {
      {"http://10.200.0.2:8080/", "10.200.0.1\n", "-> 10.200.0.2:8080 (tcp): direct"},
      {"http://10.200.0.2:8082/", "10.200.0.2\n", "-> 10.200.0.2:8082 (tcp): worker-egress"},
      {"http://10.200.0.2:8083/", "", "-> 10.200.0.2:8083 (tcp): reject"},
  };
  for (const Case& c : cases) {
    const int logged = engine->countLog(c.decision);
    const auto r = curl(c.url);
    if (c.body.empty()) {
      EXPECT_NE(r.status, 0) << c.url << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << c.url << r.err;
      EXPECT_EQ(r.out, c.body) << c.url;
    }
    EXPECT_EQ(engine->countLog(c.decision), logged + 1) << c.url;
  }
  dumpLogOnFailure();
  engine.reset();
  EXPECT_EQ(routing(), before);
}

// Datagrams of a program that knows no proxy, both families: each flow is routed once, by its first
// datagram, and its answers come back from the destination; a rejected flow hears "port unreachable",
// one whose outbound cannot carry UDP nothing.
TEST_F(TunCaptureTest, AUdpProgramThatKnowsNoProxyIsRoutedByTheDocument) {
  dante = startUdpSocksServer(pair->b(), tmp, 1081);
  engine = std::make_unique<EngineInNamespace>(pair->a(), Document);
  const struct Case {
    int family;
    std::string origin;
    uint16_t port;
    std::string answer;    // the address the origin saw the datagram come from, or the error; empty: dropped
    std::string decision;  // the log's account, once for the flow
  } cases[] = {
      {AF_INET, "10.200.0.2", 8080, "10.200.0.1\n", "-> 10.200.0.2:8080 (udp): direct"},
      {AF_INET6, "fd00:200::2", 8080, "fd00:200::1\n", "-> [fd00:200::2]:8080 (udp): direct"},
      {AF_INET, "10.200.0.2", 8085, "10.200.0.2\n", "-> 10.200.0.2:8085 (udp): udp-egress"},
      {AF_INET, "10.200.0.2", 8083, "error: Connection refused", "-> 10.200.0.2:8083 (udp): reject"},
      {AF_INET6, "fd00:200::2", 8083, "error: Connection refused", "-> [fd00:200::2]:8083 (udp): reject"},
      {AF_INET, "10.200.0.2", 8084, "", "-> 10.200.0.2:8084 (udp): UDP through worker-egress refused, datagrams dropped"},
  };
  for (const Case& c : cases) {
    const int logged = engine->countLog(c.decision);
    const UdpClient client(pair->a(), c.family);
    client.connect(c.origin, c.port);
    for (const char* payload : {"first", "second"}) {
      client.send(payload);
      EXPECT_EQ(client.receive(c.answer.empty() ? 1 : 10), c.answer) << c.decision << " " << payload;
    }
    EXPECT_EQ(engine->countLog(c.decision), logged + 1) << c.decision;
  }
  dumpLogOnFailure();
}

// A program that opens 100k UDP flows: the engine holds no more of them than its limit of UDP
// associations (a socket each through the direct outbound) and still serves new flows and connections.
TEST_F(TunCaptureTest, AFloodOfUdpFlowsLeavesTheEngineServingWithinItsLimit) {
  proxy::EngineSettings settings;
  settings.maxUdpAssociations = 64;
  engine = std::make_unique<EngineInNamespace>(pair->a(), Document, settings);
  const int before = openDescriptors();
  // The flood goes in rounds that the interface's queue holds whole; a new flow's answer after each
  // round says the engine has read all of it.
  constexpr int Rounds = 10, PerRound = 10'000;
  pair->mustExec(pair->a(), {"ip", "link", "set", "dev", "twcap0", "txqueuelen", std::to_string(2 * PerRound)});
  const UdpClient one(pair->a(), AF_INET), two(pair->a(), AF_INET);
  for (int round = 0; round < Rounds; ++round) {
    for (int i = round * PerRound; i < (round + 1) * PerRound; ++i) {
      (i % 2 ? one : two).sendTo(NetnsPair::OuterB, static_cast<uint16_t>(10'000 + i / 2), "flood");
    }
    EXPECT_EQ(udpAnswer(AF_INET, NetnsPair::OuterB), "10.200.0.1\n") << "round " << round;
    EXPECT_LE(openDescriptors(), before + 64 + 8) << "round " << round;
  }
  // Each datagram of the flood was a flow of its own, routed as such.
  EXPECT_GE(engine->countLog("(udp): direct") - engine->countLog("-> 10.200.0.2:8080 (udp)"), Rounds * PerRound * 99 / 100);
  const auto r = curl("http://10.200.0.2:8080/");
  EXPECT_EQ(r.out, "10.200.0.1\n") << r.err;
}

// Where IPv6 is disabled, the capture starts with IPv4 alone: no IPv6 address, rule or route of its
// own, and IPv4 is captured as ever.
TEST_F(TunCaptureTest, WhereIpv6IsDisabledOnlyIpv4IsCaptured) {
  pair->mustExec(pair->a(), {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
  const std::string before = routing();
  engine = std::make_unique<EngineInNamespace>(pair->a(), Document);
  EXPECT_EQ(engine->countLog("tun twcap0: IPv6 is disabled here, only IPv4 is captured"), 1);
  EXPECT_EQ(pair->mustExec(pair->a(), {"ip", "-6", "rule", "show"}).out.find("lookup 29815"), std::string::npos);
  const auto r = curl("http://10.200.0.2:8080/");
  EXPECT_EQ(r.out, "10.200.0.1\n") << r.err;
  EXPECT_EQ(udpAnswer(AF_INET, NetnsPair::OuterB), "10.200.0.1\n");
  dumpLogOnFailure();
  engine.reset();
  EXPECT_EQ(routing(), before);
}

// The engine answers DNS to any address itself: names the rules send through the worker get a fake
// address, and a connection to it is routed by the name, which the worker's SOCKS server resolves; other
// names resolve for real through the DNS-over-HTTPS server, and a connection to the real address is
// routed by the name its HTTP request carries. Fake addresses outlive a restart of the engine.
TEST_F(TunCaptureTest, NamesAreAnsweredAndRoutedByTheDnsRules) {
  if (programPath("dig").empty()) GTEST_SKIP() << "needs dig (scripts/setup installs it)";
  const testsupport::LabDns doh({.answers = {"direct.test=10.200.0.2", "blocked.test=10.200.0.2"}, .netns = pair->a()});
  ::setenv("SSL_CERT_FILE", doh.caFile().c_str(), 1);
  const std::string server = doh.url().substr(8, doh.url().find('/', 8) - 8);  // "127.0.0.1:PORT"
  const std::string document = R"({
    "log": {"level": "debug"},
    "dns": {"servers": [{"type": "https", "tag": "dns-direct", "server": ")" + server + R"(", "detour": "direct"},
                        {"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}],
            "rules": [{"domain_suffix": ["worker.test"], "server": "dns-fakeip"}],
            "final": "dns-direct"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "twcap0", "address": ["172.19.0.1/30"],
                  "auto_route": true, "strict_route": true}],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080}],
    "route": {
      "rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"domain_suffix": ["worker.test"], "outbound": "worker-egress"},
        {"domain": ["blocked.test"], "action": "reject"}
      ],
      "final": "direct"
    }
  })";
  proxy::EngineSettings settings;
  settings.fakeIpPoolFile = tmp.path() + "/fakeip.pool";
  engine = std::make_unique<EngineInNamespace>(pair->a(), document, settings);

  const std::string fake = dig("site.worker.test", "A");
  ASSERT_EQ(fake.rfind("198.1", 0), 0u) << fake;
  EXPECT_EQ(dig("site.worker.test", "A", true), fake) << "over TCP";
  EXPECT_EQ(dig("site.worker.test", "AAAA"), "");
  EXPECT_EQ(dig("direct.test", "A"), "10.200.0.2\n");
  EXPECT_EQ(dig("missing.test", "A"), "");

  const std::string fakeAddress = fake.substr(0, fake.find('\n'));
  const struct Case {
    std::string name;
    std::string address;
    std::string body;      // the address the origin saw the connection come from; empty: refused
    std::string decision;  // the log's account
  } cases[] = {
      {"site.worker.test", fakeAddress, "10.200.0.2\n", "-> site.worker.test:8080 (tcp): worker-egress"},
      {"direct.test", "10.200.0.2", "10.200.0.1\n", "-> direct.test (10.200.0.2:8080) (tcp): direct"},
      {"blocked.test", "10.200.0.2", "", "-> blocked.test (10.200.0.2:8080) (tcp): reject"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const int logged = engine->countLog(c.decision);
      const auto r = curlResolved(c.name, 8080, c.address);
      if (c.body.empty()) {
        EXPECT_NE(r.status, 0) << c.name << r.out;
      } else {
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.body) << c.name;
      }
      EXPECT_EQ(engine->countLog(c.decision), logged + 1) << c.name;
    }
    dumpLogOnFailure();
    // A program that kept the fake address across a restart of the engine still reaches its name.
    engine.reset();
    engine = std::make_unique<EngineInNamespace>(pair->a(), document, settings);
  }
  EXPECT_EQ(dig("site.worker.test", "A"), fake);
  dumpLogOnFailure();
  ::unsetenv("SSL_CERT_FILE");
}

// An interface name another link has already: the start fails naming the interface, and leaves the
// routing as it was.
TEST_F(TunCaptureTest, ANameTakenByAnotherLinkFailsTheStartAndLeavesNothing) {
  const std::string before = routing();
  std::string document = Document;
  document.replace(document.find("twcap0"), 6, "va");
  try {
    EngineInNamespace taken(pair->a(), document);
    ADD_FAILURE() << "started on another link";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tun va: TUNSETIFF va: another interface has this name: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(routing(), before);
}

}  // namespace
}  // namespace e2e
