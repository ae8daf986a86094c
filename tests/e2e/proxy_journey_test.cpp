// The split tunnel in the device journey: capture switched on with the real commands starts the
// daemon's engine on 127.0.0.1:7890, a rule added with the CLI reaches the running daemon and sends a
// connection through the worker's SOCKS egress over the tunnel, and capture off stops the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device_world.hpp"
#include "netns.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::DeviceWorld;
using e2e::firstWorker;

class ProxyJourney : public e2e::DeviceWorldTest {};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ProxyJourney, CaptureOnARuleThroughTheWorkerCaptureOff) {
  DeviceWorld world;
  world.login("proxy@example.test");
  const auto off = world.tarnwick({"network", "off"});
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  const auto [workerId, workerIp] = firstWorker(world.tarnwick({"status"}).out);
  ASSERT_FALSE(workerIp.empty());
  ASSERT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();

  // The lab's web server, also on the worker host's own loopback: only a connection made inside the
  // worker host, as its SOCKS egress makes them, reaches it. The device namespace has no server there.
  const std::string workerNs = world.workerHost().ns;
  ASSERT_FALSE(workerNs.empty());
  testsupport::Background web("/usr/bin/ip", {"netns", "exec", workerNs, TW_LAB_BINARY, "worker", "http", "--listen",
                                              "127.0.0.1:8080", "--body-worker", workerId});
  ASSERT_TRUE(web.waitForLine("worker http listening on", 10s));
  const std::string hello = "hello from " + workerId + "\n";
  const auto fetch = [&](const std::string& proxy, bool connectTunnel, int seconds = 10) {
    std::vector<std::string> args{"curl", "-sS", "--max-time", std::to_string(seconds), "--noproxy", "", "-x", proxy};
    if (connectTunnel) args.push_back("-p");
    args.push_back("http://127.0.0.1:8080/");
    return world.inside(args);
  };

  const auto on = world.tarnwick({"network", "proxy"});
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_NE(on.out.find("saved \u2014 the running tunnel applies it within ~30s"), std::string::npos) << on.out;
  ASSERT_TRUE(world.waitForLog("routing: split-tunnel engine started on 127.0.0.1:7890", 20s)) << world.log();

  // The smart tier sends the loopback address direct, where nothing listens.
  const auto direct = fetch("socks5h://127.0.0.1:7890", false);
  EXPECT_NE(direct.status, 0) << direct.out;

  const auto rule = world.tarnwick({"routing", "rule", "add", "--cidr", "127.0.0.1", "--via", "worker"});
  ASSERT_EQ(rule.status, 0) << rule.out << rule.err;
  // The daemon picks the saved profile up on its next tick (one second here).
  bool reached = false;
  for (int attempt = 0; attempt < 30 && !reached; ++attempt) {
    reached = fetch("socks5h://127.0.0.1:7890", false, 2).out == hello;
    if (!reached) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(reached) << world.log();
  const auto socks = fetch("socks5h://127.0.0.1:7890", false);
  EXPECT_EQ(socks.out, hello) << socks.err;
  const auto tunnelled = fetch("http://127.0.0.1:7890", true);
  EXPECT_EQ(tunnelled.out, hello) << tunnelled.err;
  const auto forwarded = fetch("http://127.0.0.1:7890", false);
  EXPECT_EQ(forwarded.out, hello) << forwarded.err;

  const auto capturedOff = world.tarnwick({"network", "off"});
  ASSERT_EQ(capturedOff.status, 0) << capturedOff.out << capturedOff.err;
  ASSERT_TRUE(world.waitForLog("routing: workspace-only; stopping the split-tunnel engine", 20s)) << world.log();
  EXPECT_NE(fetch("socks5h://127.0.0.1:7890", false, 5).status, 0);
  web.stop();

  EXPECT_THAT(world.leaks(), testing::IsEmpty());
  const std::string log = world.log();
  EXPECT_EQ(count(log, "routing: split-tunnel engine started on 127.0.0.1:7890"), 1u) << log;
  EXPECT_EQ(count(log, "routing: workspace-only; stopping the split-tunnel engine"), 1u) << log;
}

}  // namespace
