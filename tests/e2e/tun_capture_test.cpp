// TUN capture end to end, in namespaces the test creates: curl and a UDP client without any proxy
// setting in the device namespace are routed by the document, direct, through the SOCKS servers standing
// for the worker, or refused, both families; with strict_route nothing of theirs leaves by the
// namespace's own link; a flood of UDP flows, and one of malformed packets and SYNs, leave the engine
// serving within its limits; where IPv6 is disabled the capture starts for IPv4; the routing tables and
// rules are exactly as before once the engine has closed, and programs reach the origin by them again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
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

  // Sends from `port` of any address of the family.
  void bind(uint16_t port) const {
    const auto [at, length] = socketAddress(family_ == AF_INET ? "0.0.0.0" : "::", port);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
  }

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

// A packet as a link carries it, read off the wire: where it came from and went to.
struct Frame {
  std::string source;       // an address
  std::string destination;  // an address
  int protocol = 0;
  uint16_t sourcePort = 0;  // TCP and UDP
  uint16_t destinationPort = 0;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << f.source << ":" << f.sourcePort << " -> " << f.destination << ":" << f.destinationPort << " (" << f.protocol << ")";
}

// Every IP packet sent out of an Ethernet interface of namespace `ns`, from now on, as a packet socket
// of that namespace sees it.
class LinkWatch {
 public:
  LinkWatch(const std::string& ns, const std::string& interface) {
    inNamespace(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
      const int buffer = 32 << 20;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
      EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    });
  }
  ~LinkWatch() { ::close(fd_); }
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // The packets sent out since the last call.
  std::vector<Frame> sent() const {
    std::vector<Frame> frames;
    uint8_t b[2048];
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    for (ssize_t n; (n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0; length = sizeof from) {
      if (from.sll_pkttype != PACKET_OUTGOING || n < 14) continue;
      const int type = b[12] << 8 | b[13];
      const uint8_t* ip = b + 14;
      const size_t size = static_cast<size_t>(n) - 14;
      Frame f;
      char text[INET6_ADDRSTRLEN];
      size_t transport = 0;
      if (type == ETH_P_IP && size >= 20) {
        f.source = ::inet_ntop(AF_INET, ip + 12, text, sizeof text);
        f.destination = ::inet_ntop(AF_INET, ip + 16, text, sizeof text);
        f.protocol = ip[9];
        transport = (ip[0] & 0x0f) * 4u;
      } else if (type == ETH_P_IPV6 && size >= 40) {
        f.source = ::inet_ntop(AF_INET6, ip + 8, text, sizeof text);
        f.destination = ::inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        f.protocol = ip[6];
        transport = 40;
      } else {
        continue;
      }
      if ((f.protocol == IPPROTO_TCP || f.protocol == IPPROTO_UDP) && size >= transport + 4) {
        f.sourcePort = static_cast<uint16_t>(ip[transport] << 8 | ip[transport + 1]);
        f.destinationPort = static_cast<uint16_t>(ip[transport + 2] << 8 | ip[transport + 3]);
      }
      frames.push_back(f);
    }
    return frames;
  }

 private:
  int fd_ = -1;
};

// Writes whatever bytes it is given into an interface of namespace `ns` as packets sent out of it; on a
// TUN interface they reach its reader exactly so, however malformed.
class LinkWriter {
 public:
  LinkWriter(const std::string& ns, const std::string& interface) {
    inNamespace(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      index_ = static_cast<int>(::if_nametoindex(interface.c_str()));
    });
  }
  ~LinkWriter() { ::close(fd_); }
  LinkWriter(const LinkWriter&) = delete;
  LinkWriter& operator=(const LinkWriter&) = delete;

  void send(const std::vector<uint8_t>& packet) const {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = index_;
    to.sll_protocol = htons(!packet.empty() && packet[0] >> 4 == 6 ? ETH_P_IPV6 : ETH_P_IP);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  int index_ = 0;
};

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(std::vector<uint8_t>& p, size_t at, uint16_t value) {
  p[at] = static_cast<uint8_t>(value >> 8);
  p[at + 1] = static_cast<uint8_t>(value);
}

// A well-formed IPv4 packet carrying a TCP SYN (or a UDP datagram of `payload` bytes), its checksums
// right.
std::vector<uint8_t> ipv4Packet(const std::string& from, uint16_t fromPort, const std::string& to, uint16_t toPort,
                                int protocol = IPPROTO_TCP, size_t payload = 0) {
  const size_t transport = protocol == IPPROTO_TCP ? 20 : 8;
  std::vector<uint8_t> p(20 + transport + payload, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = static_cast<uint8_t>(protocol);
  ::inet_pton(AF_INET, from.c_str(), &p[12]);
  ::inet_pton(AF_INET, to.c_str(), &p[16]);
  put16(p, 10, fold(sum16(p.data(), 20)));
  put16(p, 20, fromPort);
  put16(p, 22, toPort);
  if (protocol == IPPROTO_TCP) {
    put16(p, 24, static_cast<uint16_t>(fromPort * 7919u));  // sequence number
    p[32] = 5 << 4;
    p[33] = 0x02;  // SYN
    put16(p, 34, 64240);
  } else {
    put16(p, 24, static_cast<uint16_t>(transport + payload));
  }
  const uint32_t pseudo = sum16(&p[12], 8) + static_cast<uint32_t>(protocol) + static_cast<uint32_t>(transport + payload);
  put16(p, protocol == IPPROTO_TCP ? 36 : 26, fold(sum16(&p[20], transport + payload, pseudo)));
  return p;
}

// The same for IPv6.
std::vector<uint8_t> ipv6Packet(const std::string& from, uint16_t fromPort, const std::string& to, uint16_t toPort,
                                int protocol = IPPROTO_TCP, size_t payload = 0) {
  const std::vector<uint8_t> v4 = ipv4Packet("0.0.0.0", fromPort, "0.0.0.0", toPort, protocol, payload);
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  put16(p, 4, static_cast<uint16_t>(v4.size() - 20));
  p[6] = static_cast<uint8_t>(protocol);
  p[7] = 64;
  ::inet_pton(AF_INET6, from.c_str(), &p[8]);
  ::inet_pton(AF_INET6, to.c_str(), &p[24]);
  p.insert(p.end(), v4.begin() + 20, v4.end());
  const size_t check = protocol == IPPROTO_TCP ? 40 + 16 : 40 + 6;
  put16(p, check, 0);
  const uint32_t pseudo = sum16(&p[8], 32) + static_cast<uint32_t>(protocol) + static_cast<uint32_t>(p.size() - 40);
  put16(p, check, fold(sum16(&p[40], p.size() - 40, pseudo)));
  return p;
}

// A packet no program would send, of either family: random bytes, a length that lies, a header length
// that lies, a packet cut short, a bit flipped (a checksum wrong, or a field changed), an IPv6 next header
// the packet does not hold. Those that still parse are flows to the origin or to the DNS port.
std::vector<uint8_t> malformedPacket(std::mt19937& random) {
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint16_t from = static_cast<uint16_t>(1024 + pick(60000));
  const uint16_t to = pick(4) == 0 ? 53 : static_cast<uint16_t>(1024 + pick(60000));
  const int protocol = pick(2) ? IPPROTO_TCP : IPPROTO_UDP;
  const size_t payload = pick(40);
  std::vector<uint8_t> p = pick(2) ? ipv4Packet("172.19.0.1", from, "10.200.0.2", to, protocol, payload)
                                   : ipv6Packet("fdfe:dcba:9876::1", from, "fd00:200::2", to, protocol, payload);
  const bool v4 = p[0] >> 4 == 4;
  switch (pick(6)) {
    case 0:
      p.resize(pick(80));
      for (uint8_t& b : p) b = static_cast<uint8_t>(random());
      if (!p.empty()) p[0] = static_cast<uint8_t>((v4 ? 0x40 : 0x60) | (p[0] & 0x0f));
      break;
    case 1:
      put16(p, v4 ? 2 : 4, static_cast<uint16_t>(random()));
      break;
    case 2:
      if (v4) {
        p[0] = static_cast<uint8_t>(0x40 | pick(16));
      } else {
        p[6] = std::array<uint8_t, 8>{0, 43, 44, 60, 59, 58, 135, 255}[pick(8)];
      }
      break;
    case 3:
      p.resize(pick(static_cast<uint32_t>(p.size())));
      break;
    default:
      p[pick(static_cast<uint32_t>(p.size()))] ^= static_cast<uint8_t>(1u << pick(8));
  }
  return p;
}

// This process's resident memory.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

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
      {"http://[fd00:200::2]:8080/", "fd00:200::1\n", "-> [fd00:200::2]:8080 (tcp): direct"},
      {"http://[fd00:200::2]:8082/", "fd00:200::2\n", "-> [fd00:200::2]:8082 (tcp): worker-egress"},
      {"http://[fd00:200::2]:8083/", "", "-> [fd00:200::2]:8083 (tcp): reject"},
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
  // Nothing of the capture is left, and programs reach the origin by the namespace's own routes again.
  EXPECT_NE(pair->exec(pair->a(), {"ip", "link", "show", "dev", "twcap0"}).status, 0);
  for (const auto& [url, body] : {std::pair{"http://10.200.0.2:8083/", "10.200.0.1\n"}, std::pair{"http://[fd00:200::2]:8083/", "fd00:200::1\n"}}) {
    const auto r = curl(url);
    EXPECT_EQ(r.out, body) << url << r.err;
  }
}

// With strict_route nothing of a program leaves by the namespace's own link: no packet with the TUN's
// addresses, none with the namespace's own addresses and the program's port, whether its TCP, UDP or DNS
// is routed direct, through the worker or refused, either family, a program bound to the link's address
// included, nor once the TUN interface is down; only the engine's own connections go out there. Once the
// engine has closed the same programs go out by the link themselves, as the watch sees.
TEST_F(TunCaptureTest, WithStrictRouteNothingOfAProgramLeavesByTheLink) {
  if (programPath("dig").empty()) GTEST_SKIP() << "needs dig (scripts/setup installs it)";
  dante = startUdpSocksServer(pair->b(), tmp, 1081);
  // The programs send from ports 45000-45099, which the namespace never gives out by itself.
  pair->mustExec(pair->a(), {"sysctl", "-qw", "net.ipv4.ip_local_port_range=20000 39999"});
  constexpr uint16_t FirstProgramPort = 45000, EndProgramPorts = 45100;
  const auto programs = [&] {
    for (const std::string origin : {"10.200.0.2", "[fd00:200::2]"}) {
      for (const char* port : {"8080", "8082", "8083"}) {
        pair->exec(pair->a(), {"curl", "-sS", "--noproxy", "*", "--max-time", "5", "--local-port", "45000-45049",
                               "http://" + origin + ":" + port + "/"});
      }
    }
    pair->exec(pair->a(), {"curl", "-sS", "--noproxy", "*", "--max-time", "5", "--local-port", "45000-45049",
                           "--interface", "va", "http://10.200.0.2:8080/"});
    uint16_t port = 45050;
    for (const auto& [family, origin] : {std::pair{AF_INET, "10.200.0.2"}, std::pair{AF_INET6, "fd00:200::2"}}) {
      for (const uint16_t to : {8080, 8083, 8085}) {
        const UdpClient client(pair->a(), family);
        client.bind(port++);
        client.sendTo(origin, to, "ping");
        client.receive(1);
      }
    }
    for (const auto& [from, server] : {std::pair{"0.0.0.0", "@10.200.0.2"}, std::pair{"::", "@fd00:200::2"}}) {
      for (const char* transport : {"+notcp", "+tcp"}) {
        pair->exec(pair->a(), {"dig", "+tries=1", "+time=1", transport, "-b", std::string(from) + "#" + std::to_string(port++),
                               server, "site.worker.test", "A"});
      }
    }
  };
  const auto programsOwn = [&](const std::vector<Frame>& frames) {
    std::vector<Frame> own;
    for (const Frame& f : frames) {
      if (f.source == "172.19.0.1" || f.source == "fdfe:dcba:9876::1" ||
          (f.sourcePort >= FirstProgramPort && f.sourcePort < EndProgramPorts)) {
        own.push_back(f);
      }
    }
    return own;
  };

  engine = std::make_unique<EngineInNamespace>(pair->a(), Document);
  {
    const LinkWatch watch(pair->a(), "va");
    programs();
    const std::vector<Frame> sent = watch.sent();
    for (const Frame& f : programsOwn(sent)) ADD_FAILURE() << "leaked: " << f;
    // The engine's own connections went out, the watch saw them: direct to the origin in both families,
    // and to the worker's SOCKS servers.
    const struct Connection {
      std::string from, to;
      uint16_t port;
    } engines[] = {{"10.200.0.1", "10.200.0.2", 8080}, {"fd00:200::1", "fd00:200::2", 8080}, {"10.200.0.1", "10.200.0.2", 1080},
                   {"10.200.0.1", "10.200.0.2", 1081}};
    for (const Connection& c : engines) {
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const Frame& f) {
        return f.source == c.from && f.destination == c.to && f.destinationPort == c.port;
      })) << c.from << " -> " << c.to << ":" << c.port;
    }
    // With the interface down its routes are gone; the capture's table still lets nothing out.
    pair->mustExec(pair->a(), {"ip", "link", "set", "dev", "twcap0", "down"});
    programs();
    for (const Frame& f : programsOwn(watch.sent())) ADD_FAILURE() << "leaked with the interface down: " << f;
  }
  dumpLogOnFailure();
  engine.reset();

  const LinkWatch watch(pair->a(), "va");
  programs();
  std::set<std::pair<std::string, int>> uncaptured;
  for (const Frame& f : programsOwn(watch.sent())) uncaptured.emplace(f.source, f.protocol);
  EXPECT_EQ(uncaptured, (std::set<std::pair<std::string, int>>{{"10.200.0.1", IPPROTO_TCP}, {"10.200.0.1", IPPROTO_UDP},
                                                               {"fd00:200::1", IPPROTO_TCP}, {"fd00:200::1", IPPROTO_UDP}}));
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

// Hostile traffic from namespace a, written straight into the interface: a flood of malformed packets of
// both families, then a SYN flood from more source ports than the capture has ports for flows, to fake
// addresses that name nothing and to a real one, none completed. Right after it DNS answers and new
// connections are made, to a name and to an address, and the engine's descriptors and memory have stayed
// within bounds.
TEST_F(TunCaptureTest, HostileTrafficLeavesTheEngineServingWithinBounds) {
  if (programPath("dig").empty()) GTEST_SKIP() << "needs dig (scripts/setup installs it)";
  const std::string document = R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}], "final": "dns-fakeip"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "twcap0", "address": ["172.19.0.1/30"],
                  "auto_route": true, "strict_route": true}],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080}],
    "route": {"rules": [{"protocol": "dns", "action": "hijack-dns"}, {"domain_suffix": ["worker.test"], "outbound": "worker-egress"}],
              "final": "direct"}
  })";
  proxy::EngineSettings settings;
  settings.maxUdpAssociations = 64;
  engine = std::make_unique<EngineInNamespace>(pair->a(), document, settings);
  pair->mustExec(pair->a(), {"ip", "link", "set", "dev", "twcap0", "txqueuelen", "20000"});
  const auto serving = [&](const std::string& when) {
    const std::string fake = dig("site.worker.test", "A");
    EXPECT_EQ(fake.rfind("198.18.", 0), 0u) << when << ": " << fake;
    EXPECT_EQ(dig("site.worker.test", "A", true), fake) << when << ", over TCP";
    const auto named = curlResolved("site.worker.test", 8080, fake.substr(0, fake.find('\n')));
    EXPECT_EQ(named.out, "10.200.0.2\n") << when << ": " << named.err;
    const auto direct = curl("http://10.200.0.2:8080/");
    EXPECT_EQ(direct.out, "10.200.0.1\n") << when << ": " << direct.err;
    EXPECT_NE(curl("http://198.19.255.1:8080/").status, 0) << when << ": a fake address that names nothing";
  };
  // Whatever the first use of each allocates is counted before the flood.
  serving("before");
  const int descriptors = openDescriptors();
  const long resident = residentKiB();

  const LinkWriter writer(pair->a(), "twcap0");
  // Rounds that the interface's queue holds whole; an answer to a new UDP flow after each says the
  // engine has read all of it.
  constexpr int PerRound = 10'000;
  std::mt19937 random(29815);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < PerRound; ++i) writer.send(malformedPacket(random));
    EXPECT_EQ(udpAnswer(AF_INET, NetnsPair::OuterB), "10.200.0.1\n") << "malformed, round " << round;
  }
  constexpr int Syns = 60'000;  // more than the 55001 ports for flows
  for (int i = 0; i < Syns; ++i) {
    const auto from = static_cast<uint16_t>(1024 + i);
    const std::string fake = "198.19." + std::to_string(128 + (i >> 8) % 128) + "." + std::to_string(i & 0xff);
    writer.send(i % 2 ? ipv4Packet("172.19.0.1", from, fake, 443) : ipv4Packet("172.19.0.1", from, NetnsPair::OuterB, 8080));
    if ((i + 1) % PerRound == 0) {
      EXPECT_EQ(udpAnswer(AF_INET, NetnsPair::OuterB), "10.200.0.1\n") << "SYN flood at " << i;
    }
  }

  serving("after the floods");
  EXPECT_LE(openDescriptors(), descriptors + 64 + 8);
  EXPECT_LT(residentKiB() - resident, 64 * 1024) << "KiB";
  dumpLogOnFailure();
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
