// The running engine against the route test. For names and addresses around the shipped "cn" data, the
// private ranges, other spellings of addresses and the suffix, case and trailing-dot rules of host names,
// what the engine does with a connection must be what `tarnwick routing test` says, under every tier
// with every order of the packs the shipped data allows, and under a profile of user rules. Through the
// mixed inbound the engine runs in a namespace with only loopback up, its worker egress a recording
// SOCKS5 server there: a SOCKS5 CONNECT refused is blocked, recorded is worker, and any other failure (a
// direct connection has nowhere to go) is direct. Through TUN capture a program that knows no proxy
// connects to each address, or looks each name up over DNS and connects to what it gets, in a namespace
// whose default route leads over a veth link to a second one that takes every address as its own: a
// reset is blocked, the recording SOCKS5 server there is worker, and a connection arriving at its
// address there is direct.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "netns.hpp"
#include "platform/base/files.hpp"
#include "platform/proxy/protocol/host_name.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "proxy_world.hpp"
#include "support/lab_dns.hpp"
#include "support/process.hpp"
#include "tarnwick/routing/engine_config.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace e2e {
namespace {

// The route test answers for an HTTPS connection.
constexpr uint16_t Port = 443;

// The workspace subnet given to the compiler. The engine sends it direct ahead of every profile rule,
// which the route test does not know of, so no destination below lies in it.
constexpr const char* WorkspaceSubnet = "10.99.7.0/24";

// A namespace of this test with only loopback up: a direct connection fails at once, a name finds no
// resolver, and nothing leaves the machine.
class LoopbackNamespace {
 public:
  LoopbackNamespace() : name_("twe" + std::to_string(::getpid()) + "xdiff") {
    must("ip", {"netns", "add", name_});
    must("ip", {"-n", name_, "link", "set", "lo", "up"});
  }
  ~LoopbackNamespace() { testsupport::runProcess("ip", {"netns", "delete", name_}); }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Reads exactly `n` bytes, waiting at most ten seconds for each part; false when they do not come.
bool readExactly(int fd, uint8_t* to, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t got = ::recv(fd, to, n, 0);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A TCP socket on `address` (IPv4, host order) inside `ns`, listening on a port the kernel picked, and
// that port.
std::pair<int, uint16_t> listenInNamespace(const std::string& ns, uint32_t address = INADDR_LOOPBACK) {
  int fd = -1;
  uint16_t port = 0;
  inNamespace(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      throw std::runtime_error("cannot listen on " + base::IpAddress::v4(address).toString() + " in " + ns);
    }
    port = ntohs(at.sin_port);
  });
  return {fd, port};
}

// A server that accepts connections one after another and has `serve` answer each, noting the
// destination it read (before it answers, so that whoever hears the answer finds the note); the
// connection is closed after that.
class RecordingServer {
 public:
  using Note = std::function<void(const proxy::Destination&)>;
  using Serve = std::function<void(int fd, const Note& note)>;
  RecordingServer(int listenFd, Serve serve) : listenFd_(listenFd), serve_(std::move(serve)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingServer() {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::vector<proxy::Destination> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      ::poll(fds, 2, -1);
      if (fds[1].revents != 0) return;
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve_(c, [this](const proxy::Destination& d) {
        std::lock_guard lock(mutex_);
        seen_.push_back(d);
      });
      ::close(c);
    }
  }

  int listenFd_;
  Serve serve_;
  int stopFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<proxy::Destination> seen_;
};

// The worker's egress as the engine meets it: a SOCKS5 server on `address` in `ns` that accepts CONNECT
// without authentication, notes the destination asked for and answers success without connecting
// anywhere.
class RecordingSocks {
 public:
  explicit RecordingSocks(const std::string& ns, uint32_t address = INADDR_LOOPBACK)
      : listening_(listenInNamespace(ns, address)), server_(listening_.first, serve) {}
  uint16_t port() const { return listening_.second; }
  std::vector<proxy::Destination> requests() const { return server_.requests(); }

 private:
  // One request at a time is enough: the test asks the engine for one destination after another.
  static void serve(int fd, const RecordingServer::Note& note) {
    uint8_t head[4];
    if (!readExactly(fd, head, 2) || head[0] != 0x05) return;
    std::vector<uint8_t> methods(head[1]);
    if (!readExactly(fd, methods.data(), methods.size()) || !sendAll(fd, {0x05, 0x00})) return;
    if (!readExactly(fd, head, 4) || head[1] != 0x01) return;
    proxy::Destination d;
    if (head[3] == 0x03) {
      uint8_t length = 0;
      if (!readExactly(fd, &length, 1)) return;
      d.host.resize(length);
      if (!readExactly(fd, reinterpret_cast<uint8_t*>(d.host.data()), length)) return;
    } else if (head[3] == 0x01 || head[3] == 0x04) {
      std::vector<uint8_t> address(head[3] == 0x01 ? 4 : 16);
      if (!readExactly(fd, address.data(), address.size())) return;
      d.ip = base::IpAddress::fromBytes(address);
    } else {
      return;
    }
    uint8_t port[2];
    if (!readExactly(fd, port, 2)) return;
    d.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    note(d);
    sendAll(fd, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  }

  std::pair<int, uint16_t> listening_;
  RecordingServer server_;
};

// The SOCKS5 CONNECT request for `destination` as typed: a name goes as a name (ATYP 3) exactly as
// written, an address literal as its bytes (ATYP 1 or 4).
std::vector<uint8_t> connectRequest(const std::string& destination) {
  std::vector<uint8_t> bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00};
  if (const auto ip = base::tryParseIpAddress(destination)) {
    bytes.push_back(ip->is4() ? 0x01 : 0x04);
    bytes.insert(bytes.end(), ip->bytes().begin(), ip->bytes().begin() + static_cast<long>(ip->byteLength()));
  } else {
    bytes.push_back(0x03);
    bytes.push_back(static_cast<uint8_t>(destination.size()));
    bytes.insert(bytes.end(), destination.begin(), destination.end());
  }
  bytes.push_back(Port >> 8);
  bytes.push_back(Port & 0xff);
  return bytes;
}

// What the engine did with a CONNECT to `destination`: "blocked", "worker", "direct", or what else
// happened.
std::string askEngine(const std::string& ns, uint16_t enginePort, const std::string& destination,
                      const RecordingSocks& worker) {
  const size_t before = worker.requests().size();
  int fd = -1;
  inNamespace(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(enginePort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) return "no connection to the engine";
  // The method choice, then the reply's version and code.
  uint8_t reply[4] = {};
  const bool answered = sendAll(fd, connectRequest(destination)) && readExactly(fd, reply, 4);
  ::close(fd);
  if (!answered || reply[0] != 0x05 || reply[1] != 0x00 || reply[2] != 0x05) return "no SOCKS5 reply";
  const uint8_t code = reply[3];
  if (code == 0x02) return "blocked";
  const auto seen = worker.requests();
  if (seen.size() > before) {
    // The worker must have been asked for the destination itself, as the engine spells a host.
    const auto wanted = proxy::destinationFromHost(destination, Port);
    if (seen.size() == before + 1 && wanted && seen.back() == *wanted) return "worker";
    return "worker asked for " + seen.back().toString();
  }
  if (code != 0x00) return "direct";
  return "success without the worker";
}

// The route test's verdict for `destination`, from the first line of `tarnwick routing test`, as the
// engine would carry it out: "private network" leaves through the direct outbound.
std::string routeTest(const std::string& state, const std::string& destination) {
  testsupport::ProcessOptions options;
  options.env = {{"TARNWICK_STATE_DIR", state}, {"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}};
  options.unsetEnv = {"SUDO_USER", "TARNWICK_CONTROL_URL"};
  const auto r = testsupport::runProcess(TW_TARNWICK_BINARY, {"routing", "test", destination}, options);
  if (r.status != 0) return "exit " + std::to_string(r.status) + ": " + r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  const std::string arrow = " → ";
  const size_t at = first.find(arrow);
  const std::string action = at == std::string::npos ? "" : first.substr(at + arrow.size());
  if (action == "private network") return "direct";
  if (action == "direct" || action == "worker" || action == "blocked") return action;
  return "unreadable answer: " + r.out;
}

// Up to `n` entries of `list`, spread evenly over it.
template <class T>
std::vector<T> spread(const std::vector<T>& list, size_t n) {
  std::vector<T> out;
  for (size_t i = 0; i < std::min(n, list.size()); ++i) out.push_back(list[i * list.size() / std::min(n, list.size())]);
  return out;
}

// Names from the shipped site list, and the near misses of each: for a suffix the name itself, a name
// below it, the same letters with one more in front and the suffix with a label after it; for an exact
// name the name, a name below it and one letter more. Then a name holding each of some keywords.
std::vector<std::string> siteSamples() {
  std::vector<std::string> exact, suffixes, keywords;
  for (const auto& rule : proxy::readRuleSetFile(std::string(TW_RULESETS_DIR) + "/geosite-cn.srs").rules) {
    if (!rule.isDefault()) continue;
    const proxy::DefaultRule& r = rule.defaultRule();
    if (r.domainMatcher) {
      for (const auto& e : r.domainMatcher->entries()) {
        (e.kinds & proxy::DomainMatcher::KindSuffix ? suffixes : exact).push_back(e.name);
      }
    }
    exact.insert(exact.end(), r.domain.begin(), r.domain.end());
    for (const auto& s : r.domainSuffix) suffixes.push_back(s.starts_with('.') ? s.substr(1) : s);
    keywords.insert(keywords.end(), r.domainKeyword.begin(), r.domainKeyword.end());
  }
  std::vector<std::string> out;
  for (const auto& s : spread(suffixes, 8)) {
    for (const auto& name : {s, "www." + s, "x" + s, s + ".example"}) out.push_back(name);
  }
  for (const auto& e : spread(exact, 6)) {
    for (const auto& name : {e, "www." + e, "x" + e}) out.push_back(name);
  }
  for (const auto& k : spread(keywords, 3)) out.push_back("a" + k + "z.example");
  return out;
}

base::IpAddress v6Of(const proxy::V6Value& v) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v.high >> (56 - 8 * i));
    bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(v.low >> (56 - 8 * i));
  }
  return base::IpAddress::v6(bytes);
}

proxy::V6Value plus(proxy::V6Value v, int delta) {
  if (delta > 0) {
    if (++v.low == 0) ++v.high;
  } else {
    if (v.low-- == 0) --v.high;
  }
  return v;
}

// Addresses from the shipped address list: the first and last of some of its ranges and the address
// just outside each end (the ranges are disjoint and never adjacent, so those are outside every range),
// and the IPv4-mapped IPv6 form of a member.
std::vector<std::string> addressSamples() {
  std::vector<proxy::AddressSet::Range4> v4;
  std::vector<proxy::AddressSet::Range6> v6;
  for (const auto& rule : proxy::readRuleSetFile(std::string(TW_RULESETS_DIR) + "/geoip-cn.srs").rules) {
    if (!rule.isDefault()) continue;
    const proxy::DefaultRule& r = rule.defaultRule();
    std::vector<base::IpPrefix> prefixes;
    for (const auto& text : r.ipCidr) prefixes.push_back(base::parseIpPrefix(text));
    for (const auto& set : {proxy::AddressSet::fromPrefixes(prefixes), r.addressSet.value_or(proxy::AddressSet{})}) {
      v4.insert(v4.end(), set.ranges4().begin(), set.ranges4().end());
      v6.insert(v6.end(), set.ranges6().begin(), set.ranges6().end());
    }
  }
  std::vector<std::string> out;
  for (const auto& r : spread(v4, 8)) {
    out.push_back(base::IpAddress::v4(r.first).toString());
    out.push_back(base::IpAddress::v4(r.last).toString());
    if (r.first > 0) out.push_back(base::IpAddress::v4(r.first - 1).toString());
    if (r.last < UINT32_MAX) out.push_back(base::IpAddress::v4(r.last + 1).toString());
  }
  if (!v4.empty()) out.push_back("::ffff:" + base::IpAddress::v4(v4.front().first).toString());
  for (const auto& r : spread(v6, 5)) {
    out.push_back(v6Of(r.first).toString());
    out.push_back(v6Of(r.last).toString());
    if (r.first != proxy::V6Value{}) out.push_back(v6Of(plus(r.first, -1)).toString());
    if (r.last != proxy::V6Value{UINT64_MAX, UINT64_MAX}) out.push_back(v6Of(plus(r.last, +1)).toString());
  }
  return out;
}

// True for a destination that a fixed rule of the compiled document decides ahead of the profile: the
// workspace subnet (direct) and the hosts that serve rule-set data (worker). The route test answers
// for the profile alone, so these differ by design and are left out.
bool decidedByFixedRules(const std::string& destination) {
  const auto d = proxy::destinationFromHost(destination, Port);
  if (!d) return false;
  if (!d->isName()) return base::parseIpPrefix(WorkspaceSubnet).contains(d->ip);
  return std::any_of(routing::RulesetUpstreamSuffixes().begin(), routing::RulesetUpstreamSuffixes().end(),
                     [&](const std::string& s) { return d->host == s || d->host.ends_with("." + s); });
}

std::vector<std::string> destinations() {
  std::vector<std::string> all = {
      // Suffix boundaries, letter case and the trailing dot.
      "baidu.com", "www.baidu.com", "xbaidu.com", "baidu.com.example", "WWW.QQ.COM", "www.qq.com.", "WWW.BAIDU.COM.",
      "qq.com", "example.cn", "www.example.cn", "EXAMPLE.CN", "example.cn.", "cn", "xcn", "cn.example",
      // Names no rule set lists, and the names of the user rules below with their near misses.
      "example.com", "www.example.com", "notexample.com", "example.com.cn", "blocked.example", "x.blocked.example",
      "ads.example", "a.ads.example", "xads.example", "example.org", "xexample.org", "_dmarc.example.org", "localhost",
      "9gag.com", "a-b.example",
      // The hosts behind the rule-set data; the engine decides these itself.
      "github.com", "raw.githubusercontent.com",
      // Well-known addresses in and out of the address list.
      "114.114.114.114", "114.114.114.115", "223.5.5.5", "8.8.8.8", "8.8.9.1", "1.1.1.1", "2001:db8::1",
      "2001:db9::1", "240e::1", "2400:3200::1", "2606:4700::1111",
      // The private ranges of china-split, their ends and the addresses just outside them.
      "127.0.0.1", "127.255.255.255", "126.255.255.255", "128.0.0.0", "10.0.0.0", "10.255.255.255", "9.255.255.255",
      "11.0.0.0", "172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0", "192.168.0.1", "192.167.255.255",
      "192.169.0.0", "169.254.1.1", "169.253.255.255", "169.255.0.0", "224.0.0.1", "239.255.255.255",
      "223.255.255.255", "240.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "::2", "fc00::", "fdff::1",
      "fbff:ffff::1", "fe00::1", "fe80::1", "febf:ffff::1", "fec0::1", "::ffff:10.1.2.3", "::ffff:8.8.8.8",
      // Other spellings of addresses, sent as names: the address each names decides, and the unspecified
      // address is refused.
      "127.1", "0x7f.1", "2130706433", "0177.0.0.1", "10.65535", "114.0x72.0x72.0x72", "8.8.2056", "::ffff:7f00:1",
      "::ffff:0.0.0.0", "0", "0.0",
      // The workspace subnet; the engine decides it itself.
      "10.99.7.20"};
  for (auto& list : {siteSamples(), addressSamples()}) all.insert(all.end(), list.begin(), list.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : all) {
    if (!decidedByFixedRules(d) && seen.insert(d).second) out.push_back(d);
  }
  return out;
}

struct Profile {
  std::string name;
  std::string json;  // route-profile.json
};

std::vector<Profile> profiles() {
  const std::pair<const char*, const char*> tiers[] = {
      {"smart", "ROUTING_MODE_SMART"}, {"global", "ROUTING_MODE_GLOBAL"}, {"direct", "ROUTING_MODE_DIRECT"}};
  const std::vector<std::vector<std::string>> packLists = {
      {}, {"cn-direct"}, {"china-split"}, {"cn-direct", "china-split"}, {"china-split", "cn-direct"}};
  std::vector<Profile> out;
  for (const auto& [tier, mode] : tiers) {
    for (const auto& packs : packLists) {
      std::string name = tier, list;
      for (const auto& p : packs) {
        name += "+" + p;
        list += (list.empty() ? "\"" : ", \"") + p + "\"";
      }
      out.push_back({name, R"({"mode": ")" + std::string(mode) + R"(", "enabledPacks": [)" + list + "]}"});
    }
  }
  // User rules ahead of a pack in the global tier: a suffix, addresses and a prefix, a block of a name and
  // a suffix, a block of prefixes of both families, and an inverted suffix rule that leaves only names
  // under its suffixes to the pack and the tier (every address matches it, having no host).
  out.push_back({"global+rules+cn-direct", R"({"mode": "ROUTING_MODE_GLOBAL", "enabledPacks": ["cn-direct"],
    "userRules": [
      {"action": "ROUTE_ACTION_DIRECT", "match": {"domainSuffixes": ["example.com"]}},
      {"action": "ROUTE_ACTION_WORKER_EGRESS", "match": {"cidrs": ["114.114.114.114", "8.8.8.0/24", "2001:db8::/32"]}},
      {"action": "ROUTE_ACTION_BLOCK", "match": {"domains": ["blocked.example"], "domainSuffixes": ["ads.example"]}},
      {"action": "ROUTE_ACTION_BLOCK", "match": {"cidrs": ["8.8.9.0/24", "2400:3200::/32"]}},
      {"action": "ROUTE_ACTION_PRIVATE_NETWORK",
       "match": {"domainSuffixes": ["cn", "qq.com", "baidu.com", "example.org"], "invert": true}}]})"});
  return out;
}

// Built with the sanitizers, where each run of the program is many times slower, every profile compares
// an eighth of the destinations, a different eighth for each profile, so that every destination is still
// compared under two profiles; the optimised builds compare them all.
#ifdef TW_SANITIZED
constexpr size_t Stride = 8;
#else
constexpr size_t Stride = 1;
#endif

// The route test's verdicts for every destination, a few programs at a time.
std::vector<std::string> routeTests(const std::string& state, const std::vector<std::string>& list) {
  std::vector<std::string> answers(list.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < list.size();) answers[k] = routeTest(state, list[k]);
    });
  }
  for (auto& w : workers) w.join();
  return answers;
}

// The decisions of the engine that differ from the route test's, and which verdicts occurred.
struct Comparison {
  std::vector<std::string> mismatches;
  std::set<std::string> outcomes;
  size_t compared = 0;
};

// Under every profile: the route test's verdict for each of `everyDestination` against the engine's,
// which runs in `ns` on the document compiled with what `configure` sets (on top of the worker at
// `worker`) and which `ask` asks.
Comparison compareUnderEveryProfile(const std::vector<std::string>& everyDestination, const std::string& ns,
                                    const routing::SocksEndpoint& worker,
                                    const std::function<void(routing::EngineOptions&)>& configure,
                                    const std::function<std::string(const std::string&)>& ask) {
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  base::makeDirs(state, 0700);
  routing::InstallBundledRulesets(routing::rulesetDir(state));

  Comparison result;
  const std::vector<Profile> all = profiles();
  for (size_t p = 0; p < all.size(); ++p) {
    const Profile& profile = all[p];
    std::vector<std::string> list;
    for (size_t i = p % Stride; i < everyDestination.size(); i += Stride) list.push_back(everyDestination[i]);
    result.compared += list.size();
    base::writeFileInPlace(routing::routeProfilePath(state), profile.json, 0600);
    const std::vector<std::string> expected = routeTests(state, list);

    routing::EngineOptions options;
    options.WorkerEgress = worker;
    options.PrivateSubnet = base::parseIpPrefix(WorkspaceSubnet);
    options.RulesetDir = routing::rulesetDir(state);
    options.GlobalUnlocked = true;
    configure(options);
    routing::EngineConfig document =
        routing::CompileEngine(routing::loadProfile(state), routing::BuiltinPacks(), options);
    // Each connection's account, for the report of a difference.
    document.Log.Level = "info";
    EngineInNamespace engine(ns, document.JSON());

    for (size_t i = 0; i < list.size(); ++i) {
      const std::string got = ask(list[i]);
      result.outcomes.insert(got);
      if (got != expected[i]) {
        std::string account;
        for (const auto& line : engine.logLines()) {
          if (line.find(" -> ") != std::string::npos && line.find(list[i]) != std::string::npos) account += "; " + line;
        }
        result.mismatches.push_back(list[i] + " under " + profile.name + ": route test " + expected[i] + ", engine " +
                                    got + account);
      }
    }
  }
  return result;
}

void expectNoDifference(const Comparison& c) {
  std::string report;
  for (const auto& m : c.mismatches) report += "\n  " + m;
  EXPECT_TRUE(c.mismatches.empty()) << c.mismatches.size() << " of " << c.compared << " decisions differ:" << report;
  // With every destination compared, every verdict occurred, so the comparison covered each way a
  // connection can go.
  if (Stride == 1) {
    EXPECT_EQ(c.outcomes, (std::set<std::string>{"blocked", "direct", "worker"}));
  }
}

TEST(ProxyDifferentialTest, TheEngineDecidesEveryDestinationAsTheRouteTestSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (programPath("ip").empty()) GTEST_SKIP() << "needs ip (scripts/setup installs it)";

  LoopbackNamespace ns;
  RecordingSocks worker(ns.name());
  uint16_t listenPort = 0;
  expectNoDifference(compareUnderEveryProfile(
      destinations(), ns.name(), {base::IpAddress::v4(INADDR_LOOPBACK), worker.port()},
      [&](routing::EngineOptions& options) {
        options.Mode = routing::ModeSystemProxy;
        const auto [probe, port] = listenInNamespace(ns.name());
        ::close(probe);
        listenPort = options.ProxyListenPort = port;
        options.NoSystemProxy = true;
      },
      [&](const std::string& destination) { return askEngine(ns.name(), listenPort, destination, worker); }));
}

// Two namespaces of this test joined by a veth link. In a, the engine and the program, with a default
// route of each family over the link; b takes every address as its own (a local route for all of them,
// looked up after its own routes, so that its answers to a still go over the link), so that a direct
// connection arrives there at the address it was made to, and nothing leaves the machine.
class CaptureWorld {
 public:
  CaptureWorld() {
    must("ip", {"-n", pair.a(), "-6", "address", "add", "fd00:200::1/64", "dev", "va", "nodad"});
    must("ip", {"-n", pair.b(), "-6", "address", "add", "fd00:200::2/64", "dev", "vb", "nodad"});
    must("ip", {"-n", pair.a(), "route", "add", "default", "via", NetnsPair::OuterB});
    must("ip", {"-n", pair.a(), "-6", "route", "add", "default", "via", "fd00:200::2"});
    for (const char* family : {"-4", "-6"}) {
      must("ip", {"-n", pair.b(), family, "route", "add", "local", "default", "dev", "lo", "table", "100"});
      must("ip", {"-n", pair.b(), family, "rule", "add", "pref", "40000", "lookup", "100"});
    }
  }
  const std::string& program() const { return pair.a(); }
  const std::string& elsewhere() const { return pair.b(); }

 private:
  NetnsPair pair;
};

// Every address's port 443 in `ns`, both families, as the destination of a direct connection: notes the
// address each connection was made to.
class AnyAddressOrigin {
 public:
  explicit AnyAddressOrigin(const std::string& ns) : server_(listenEverywhere(ns), serve) {}
  std::vector<proxy::Destination> requests() const { return server_.requests(); }

 private:
  static int listenEverywhere(const std::string& ns) {
    int fd = -1;
    inNamespace(ns, [&] {
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int no = 0, yes = 1;
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_port = htons(Port);
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
          // Answering from addresses no interface has: IPv4 asks that of the socket.
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &yes, sizeof yes) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on port 443 in " + ns);
      }
    });
    return fd;
  }

  static void serve(int fd, const RecordingServer::Note& note) {
    sockaddr_in6 at{};
    socklen_t length = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return;
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &at.sin6_addr, bytes.size());
    note(proxy::Destination{"", base::IpAddress::v6(bytes).unmapped(), ntohs(at.sin6_port)});
  }

  RecordingServer server_;
};

// True for an address that a plain connection reaches by the namespace's routes, where the capture sees
// it: not this host's own (loopback, the unspecified address and "this network"), not a group or the
// broadcast address, and not an IPv6 link-local address, which needs an interface named.
bool routedByTheNamespace(const base::IpAddress& address) {
  const base::IpAddress a = address.unmapped();
  if (a.is4()) {
    const uint32_t first = a.v4Value() >> 24;
    return first != 0 && first != 127 && (first < 224 || first >= 240) && a.v4Value() != UINT32_MAX;
  }
  for (const char* prefix : {"::/127", "ff00::/8", "fe80::/10"}) {
    if (base::parseIpPrefix(prefix).contains(a)) return false;
  }
  return true;
}

// What became of a plain TCP connection from `ns` to `address` port 443, as the program sees it:
// "reset", "closed" (an orderly end), or what else happened, after it sent `firstBytes`.
std::string connectPlainly(const std::string& ns, const base::IpAddress& address, const std::string& firstBytes) {
  int fd = -1;
  std::string failure;
  inNamespace(ns, [&] {
    fd = ::socket(address.is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval tenSeconds{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tenSeconds, sizeof tenSeconds);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (address.is4()) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(Port);
      v4->sin_addr.s_addr = htonl(address.v4Value());
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(Port);
      std::memcpy(&v6->sin6_addr, address.bytes().data(), 16);
      length = sizeof *v6;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
      failure = std::string("connect: ") + std::strerror(errno);
    }
  });
  std::string outcome = failure;
  if (outcome.empty() &&
      ::send(fd, firstBytes.data(), firstBytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(firstBytes.size())) {
    outcome = errno == ECONNRESET ? "reset" : std::string("send: ") + std::strerror(errno);
  }
  if (outcome.empty()) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 10'000) <= 0) {
      outcome = "no end within ten seconds";
    } else if (const ssize_t n = ::recv(fd, &byte, 1, 0); n == 0) {
      outcome = "closed";
    } else {
      outcome = n > 0 ? "data" : errno == ECONNRESET ? "reset" : std::string("recv: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return outcome;
}

// What the engine did with a program's plain connection to `address` that begins with `firstBytes`:
// "worker" when the worker was asked for `wanted`, "direct" when the connection arrived at `address`,
// "blocked" when the program's connection was reset and neither happened, or what else happened.
std::string askThroughCapture(const std::string& ns, const base::IpAddress& address, const std::string& firstBytes,
                              const proxy::Destination& wanted, const RecordingSocks& worker,
                              const AnyAddressOrigin& origin) {
  // An IPv4-mapped address is IPv4 on the wire.
  const proxy::Destination arriving{"", address.unmapped(), Port};
  const size_t asked = worker.requests().size(), arrived = origin.requests().size();
  const std::string ended = connectPlainly(ns, address, firstBytes);
  if (const auto seen = worker.requests(); seen.size() > asked) {
    return seen.size() == asked + 1 && seen.back() == wanted ? "worker" : "worker asked for " + seen.back().toString();
  }
  if (const auto seen = origin.requests(); seen.size() > arrived) {
    return seen.size() == arrived + 1 && seen.back() == arriving ? "direct" : "direct to " + seen.back().toString();
  }
  return ended == "reset" ? "blocked" : ended;
}

// The same for the address destination `destination`. The program's first byte begins neither a TLS
// ClientHello nor an HTTP request, so that the capture does not wait for a name in it: the connection is
// routed by its address, and the worker must be asked for that address.
std::string askThroughCapture(const std::string& ns, const std::string& destination, const RecordingSocks& worker,
                              const AnyAddressOrigin& origin) {
  const base::IpAddress address = base::parseIpAddress(destination);
  return askThroughCapture(ns, address, "x", {"", address.unmapped(), Port}, worker, origin);
}

// The address destinations of the tables that a program reaches through the capture.
std::vector<std::string> capturedAddresses() {
  std::vector<std::string> out;
  for (const auto& d : destinations()) {
    if (const auto ip = base::tryParseIpAddress(d); ip && routedByTheNamespace(*ip)) out.push_back(d);
  }
  return out;
}

TEST(ProxyDifferentialTest, TunCaptureDecidesEveryAddressAsTheRouteTestSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (programPath("ip").empty()) GTEST_SKIP() << "needs ip (scripts/setup installs it)";

  CaptureWorld world;
  RecordingSocks worker(world.elsewhere(), base::parseIpAddress(NetnsPair::OuterB).v4Value());
  const AnyAddressOrigin origin(world.elsewhere());
  expectNoDifference(compareUnderEveryProfile(
      capturedAddresses(), world.program(), {base::parseIpAddress(NetnsPair::OuterB), worker.port()},
      [](routing::EngineOptions& options) { options.Mode = routing::ModeTUN; },
      [&](const std::string& destination) { return askThroughCapture(world.program(), destination, worker, origin); }));
}

// The address the lab's DNS-over-HTTPS server gives every name: one that no rule of any profile lists,
// so that a connection named by sniffing is decided by its name, as the route test decides it.
constexpr const char* RealAddress = "198.51.100.7";

// The name destinations of the tables; not the other spellings of addresses, which no program asks DNS
// about.
std::vector<std::string> capturedNames() {
  std::vector<std::string> out;
  for (const auto& d : destinations()) {
    const auto named = proxy::destinationFromHost(d, Port);
    if (!base::tryParseHostAddress(d) && named && named->isName()) out.push_back(d);
  }
  return out;
}

// True for a local name, which never gets a fake address.
bool neverFake(const std::string& host) {
  return std::any_of(routing::DefaultFakeIPExclusions().begin(), routing::DefaultFakeIPExclusions().end(),
                     [&](const std::string& s) { return host == s || host.ends_with("." + s); });
}

// What the engine did with a program in `ns` that looks `name` up over DNS (UDP to port 53 of an address
// no server has: the capture answers it) and connects to the first address it gets with an HTTP request
// for the name, as a program that knows no proxy does: the worker must be asked for the name itself
// (by its fake address), except for a local name, whose real address the connection went to and is
// dialled.
std::string askThroughCaptureByName(const std::string& ns, const std::string& name, const RecordingSocks& worker,
                                    const AnyAddressOrigin& origin) {
  const auto r = testsupport::runProcess(
      "ip", {"netns", "exec", ns, "dig", "+short", "+tries=1", "+time=5", "@192.0.2.53", name, "A"});
  const std::string first = r.out.substr(0, r.out.find('\n'));
  const auto address = base::tryParseIpAddress(first);
  if (!address) return "no address for the name: " + r.out + r.err;
  proxy::Destination wanted = *proxy::destinationFromHost(name, Port);
  if (neverFake(wanted.host)) wanted = {"", base::parseIpAddress(RealAddress), Port};
  return askThroughCapture(ns, *address, "GET / HTTP/1.1\r\nHost: " + name + "\r\n\r\n", wanted, worker, origin);
}

TEST(ProxyDifferentialTest, TunCaptureDecidesEveryNameAsTheRouteTestSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* tool : {"ip", "dig"}) {
    if (programPath(tool).empty()) GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
  }

  CaptureWorld world;
  RecordingSocks worker(world.elsewhere(), base::parseIpAddress(NetnsPair::OuterB).v4Value());
  const AnyAddressOrigin origin(world.elsewhere());
  const std::vector<std::string> names = capturedNames();
  std::set<std::string> answers;
  for (const auto& name : names) answers.insert(proxy::destinationFromHost(name, Port)->host + "=" + RealAddress);
  // On the program's loopback, which the capture leaves alone; the engine's DNS client trusts its CA.
  const testsupport::LabDns doh({.answers = {answers.begin(), answers.end()}, .netns = world.program()});
  ::setenv("SSL_CERT_FILE", doh.caFile().c_str(), 1);
  const std::string server = doh.url().substr(8, doh.url().find('/', 8) - 8);  // "127.0.0.1:PORT"
  expectNoDifference(compareUnderEveryProfile(
      names, world.program(), {base::parseIpAddress(NetnsPair::OuterB), worker.port()},
      [&](routing::EngineOptions& options) {
        options.Mode = routing::ModeTUN;
        options.DirectDoHServer = server;
      },
      [&](const std::string& name) { return askThroughCaptureByName(world.program(), name, worker, origin); }));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace e2e
