// The engine runner with the real engine on loopback: one start for one document, a replacement that
// moves the listener, refused documents that leave the running engine serving, a failed start that
// leaves nothing behind and is retried afresh, and Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "platform/base/files.hpp"
#include "profile_fixture.hpp"
#include "support/process.hpp"
#include "tarnwick/routing/daemon_routing.hpp"
#include "tarnwick/routing/route_engine.hpp"

namespace {

using routingtest::profileOf;
namespace pb = tarnwick::v1;

base::UniqueFd tcpSocket() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  // Every exchange below is answered at once or never; a stuck one fails the test instead of hanging it.
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on 127.0.0.1 with a port of the kernel's choosing, held until it goes out of scope.
struct Listener {
  base::UniqueFd fd = tcpSocket();
  std::uint16_t port = 0;

  Listener() {
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(a.sin_port);
  }
};

// A port nothing listens on right now.
std::uint16_t freePort() { return Listener().port; }

// A client connection to 127.0.0.1:`port`, or an invalid descriptor when nothing accepts it.
base::UniqueFd dial(std::uint16_t port) {
  base::UniqueFd fd = tcpSocket();
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

bool exchange(int fd, const std::vector<unsigned char>& send, std::size_t answer, std::vector<unsigned char>& got) {
  if (::write(fd, send.data(), send.size()) != static_cast<ssize_t>(send.size())) return false;
  got.assign(answer, 0);
  std::size_t have = 0;
  while (have < answer) {
    const ssize_t n = ::read(fd, got.data() + have, answer - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// The SOCKS5 greeting without authentication, answered as the mixed inbound answers it.
bool greets(int fd) {
  std::vector<unsigned char> got;
  return exchange(fd, {5, 1, 0}, 2, got) && got == std::vector<unsigned char>{5, 0};
}

bool serves(std::uint16_t port) {
  const base::UniqueFd fd = dial(port);
  return fd && greets(fd.get());
}

class RouteEngine : public ::testing::Test {
 protected:
  // The device's document for a proxy on `port`, the system proxy left alone.
  routing::EngineConfig document(std::uint16_t port, const std::string& profile = R"({"mode": 2})") {
    routing::EngineOptions o;
    o.WorkerEgress = routing::SocksEndpoint{base::parseIpAddress("127.0.0.1"), egressPort};
    o.PrivateSubnet = base::parseIpPrefix("10.44.0.0/24");
    o.ProxyListenPort = port;
    o.NoSystemProxy = true;
    o.RulesetDir = tmp.path();
    o.GlobalUnlocked = true;
    return routing::CompileEngine(profileOf(profile), routing::BuiltinPacks(), o);
  }

  std::string applyError(const routing::EngineConfig& config) {
    try {
      engine->Apply(config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "applied";
  }

  testsupport::TempDir tmp;
  const std::uint16_t egressPort = freePort();
  std::unique_ptr<routing::routeEngine> engine = routing::newRouteEngine({});
};

TEST_F(RouteEngine, TheSameDocumentStartsOnce) {
  const std::uint16_t port = freePort();
  const auto doc = document(port);
  engine->Apply(doc);
  ASSERT_TRUE(engine->Running());
  const base::UniqueFd held = dial(port);
  ASSERT_TRUE(held && greets(held.get()));

  engine->Apply(document(port));
  // The connection made before is still served by the same instance: a restart would have closed it.
  // CONNECT to a closed loopback port: a reply, whatever it says, comes from the engine that greeted.
  std::vector<unsigned char> reply;
  const std::uint16_t closed = freePort();
  EXPECT_TRUE(exchange(held.get(), {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(closed >> 8),
                                    static_cast<unsigned char>(closed & 0xff)},
                       2, reply));
  EXPECT_EQ(reply.at(0), 5);
  EXPECT_NE(reply.at(1), 0);
}

TEST_F(RouteEngine, AChangedDocumentReplacesTheEngine) {
  const std::uint16_t first = freePort();
  const std::uint16_t second = freePort();
  engine->Apply(document(first));
  ASSERT_TRUE(serves(first));
  engine->Apply(document(second));
  EXPECT_TRUE(engine->Running());
  EXPECT_TRUE(serves(second));
  EXPECT_FALSE(dial(first)) << "the old listener is still open";
}

TEST_F(RouteEngine, ARefusedDocumentLeavesTheRunningEngineServing) {
  const std::uint16_t port = freePort();
  engine->Apply(document(port));

  routing::EngineConfig unparsable = document(freePort());
  unparsable.Inbounds[0].Type = "bogus";
  EXPECT_TRUE(applyError(unparsable).starts_with("engine: the compiled config is not valid engine input: "))
      << applyError(unparsable);
  EXPECT_TRUE(engine->Running());
  EXPECT_TRUE(serves(port));

  // Parses, but its rule-set file is not there to build from.
  const auto unbuildable =
      document(freePort(), R"({"mode": 2, "userRules": [{"match": {"geosites": ["absent"]}, "action": 3}]})");
  EXPECT_TRUE(applyError(unbuildable).starts_with("engine: build: ")) << applyError(unbuildable);
  EXPECT_TRUE(engine->Running());
  EXPECT_TRUE(serves(port));
}

TEST_F(RouteEngine, AFailedStartLeavesNothingAndIsRetriedAfresh) {
  const std::uint16_t first = freePort();
  engine->Apply(document(first));
  auto taken = std::make_unique<Listener>();
  const auto doc = document(taken->port);

  EXPECT_TRUE(applyError(doc).starts_with("engine: start: ")) << applyError(doc);
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(dial(first)) << "the old engine was not stopped before the new one started";

  const std::uint16_t port = taken->port;
  taken.reset();
  engine->Apply(doc);
  EXPECT_TRUE(engine->Running());
  EXPECT_TRUE(serves(port));
}

TEST_F(RouteEngine, Stop) {
  engine->Stop();
  EXPECT_FALSE(engine->Running());

  const std::uint16_t port = freePort();
  engine->Apply(document(port));
  engine->Stop();
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(dial(port));
  // Stopped means forgotten: the same document starts again.
  engine->Apply(document(port));
  EXPECT_TRUE(serves(port));
}

}  // namespace

// The daemon's routing step, for what it logs when no listener is involved.
class DaemonRoutingStep : public ::testing::Test {
 protected:
  std::vector<std::string> run(const std::string& profile) {
    base::makeDirs(state, 0700);
    base::writeFileInPlace(state + "/route-profile.json", profile, 0600);
    std::vector<std::string> lines;
    step.run(workspace(), id, [this](std::uint32_t mark) { marks.push_back(mark); });
    lines.swap(logged);
    return lines;
  }

  static pb::NetworkConfig workspace() {
    pb::NetworkConfig cfg;
    cfg.set_subnet("10.44.0.0/24");
    auto* worker = cfg.add_peers();
    worker->set_node_ref("wk-1");
    worker->set_overlay_ip("10.44.0.1");
    worker->set_egress_socks_port(1080);
    return cfg;
  }

  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  account::Identity id;
  std::vector<std::string> logged;
  std::vector<std::uint32_t> marks;  // every mark the step asked for
  routing::DaemonRouting step{state, [this](std::string_view line) { logged.emplace_back(line); }, ""};
};

TEST_F(DaemonRoutingStep, WhatItLogs) {
  // Capture off with nothing running: nothing to stop, nothing said.
  EXPECT_TRUE(run(R"({"mode": 2, "takeover": "TAKEOVER_MODE_OFF"})").empty());

  const auto malformed = run("{");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_TRUE(malformed[0].starts_with("routing: route profile is malformed: ")) << malformed[0];
  EXPECT_TRUE(malformed[0].ends_with(" (fix or delete " + state +
                                     "/route-profile.json) (leaving the current split-tunnel in place)"))
      << malformed[0];

  // A document the engine cannot run (its rule-set file is not there) is logged on every cycle, and
  // nothing runs.
  for (int cycle = 0; cycle < 2; ++cycle) {
    const auto refused = run(
        R"({"mode": 2, "takeover": "TAKEOVER_MODE_SYSTEM_PROXY", "userRules": [{"match": {"geosites": ["absent"]}, "action": 3}]})");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("routing: engine: build: ")) << refused[0];
  }
  // Without a capture the WireGuard transport is never marked.
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks, std::vector<std::uint32_t>(marks.size(), 0));
}
