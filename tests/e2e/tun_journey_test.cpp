// TUN capture in the device journey: with the profile's takeover set to TUN, the daemon's engine
// captures programs that know nothing of proxies and sends them direct or through the worker, the
// doctor's query under the capture is answered by way of the lab's DNS-over-HTTPS server and fails
// once that server is gone, `tarnwick network` switches a running daemon between the system proxy and
// the capture, the tunnel's own packets bypass the capture (the WireGuard device carries the capture's
// mark, endpoint rotations included), and disconnect, a killed daemon followed by disconnect or
// connect, and a capture that cannot start all leave the namespace's rules and routes as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "device_world.hpp"
#include "netns.hpp"
#include "platform/base/files.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::DeviceWorld;
using e2e::firstWorker;

class TunJourney : public e2e::DeviceWorldTest {};

constexpr const char* TunProfile = R"({"mode": 2, "takeover": "TAKEOVER_MODE_TUN"})";
constexpr const char* EngineStarted = "routing: split-tunnel engine started, capturing through tarnwick-tun";
// Only the worker host has this address: a connection to it arrives from inside the worker host.
constexpr const char* WorkerOnlyAddress = "198.51.100.7";
// The lab's DNS-over-HTTPS server inside the device namespace, which the daemon's direct lookups go to.
constexpr const char* DohServer = "127.0.0.1:8053";

// Every policy rule and every route of every table, both families, as ip prints them; but for the
// routes of IPv6 link-local addresses, which the kernel gives an interface some time after it comes up
// (a capture's interface still shows by its other routes).
std::string tables(const DeviceWorld& world) {
  std::string out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ip", "-4", "rule"}, {"ip", "-6", "rule"}, {"ip", "-4", "route", "show", "table", "all"},
           {"ip", "-6", "route", "show", "table", "all"}}) {
    const auto r = world.inside(args);
    EXPECT_EQ(r.status, 0) << r.err;
    out += "$ " + args[1] + " " + args[2] + "\n";
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("local fe80::")) out += line + "\n";
    }
  }
  return out;
}

void writeProfile(const DeviceWorld& world, const std::string& json) {
  base::writeFileInPlace(world.stateDir() + "/route-profile.json", json, 0600);
}

// What `wg show <device> fwmark` says: "0x7477", or "off".
std::string transportMark(const DeviceWorld& world) {
  std::string out = world.inside({"wg", "show", world.device(), "fwmark"}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string fetch(const DeviceWorld& world, const std::string& url) {
  return world.inside({"curl", "-sS", "--max-time", "10", "--noproxy", "*", url}).out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until the connect log holds `text` `times` times.
bool waitForCount(const DeviceWorld& world, const std::string& text, std::size_t times) {
  for (int i = 0; i < 200; ++i) {
    if (count(world.log(), text) >= times) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Kills the daemon as a crash would and waits until it is gone.
void killDaemon(const DeviceWorld& world) {
  const int pid = world.daemonPid();
  ASSERT_GT(pid, 0) << world.log();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && (::kill(pid, 0) == 0 || errno != ESRCH); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(::kill(pid, 0), 0) << "the daemon outlived SIGKILL";
}

// Logs in, connects and disconnects with capture off, so that the worker host (and its veth link)
// exists; returns the rules and routes that every later disconnect must leave.
std::string settle(DeviceWorld& world) {
  world.login("tun@example.test");
  writeProfile(world, R"({"mode": 2, "takeover": "TAKEOVER_MODE_OFF"})");
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  EXPECT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  const auto disconnect = world.tarnwick({"disconnect", "--device", world.device()});
  EXPECT_EQ(disconnect.status, 0) << disconnect.out << disconnect.err;
  return tables(world);
}

TEST_F(TunJourney, ProgramsThatKnowNoProxyGoDirectOrThroughTheWorker) {
  e2e::DeviceWorldOptions options;
  options.dohServer = DohServer;
  DeviceWorld world(options);
  testsupport::Background doh("/usr/bin/ip", {"netns", "exec", world.ns(), TW_LAB_BINARY, "dns", "serve", "--data",
                                              world.dataDir(), "--listen", DohServer});
  ASSERT_TRUE(doh.waitForLine("dns listening on", 10s));
  const std::string before = settle(world);
  const e2e::WorkerHost host = world.workerHost();
  ASSERT_FALSE(host.ns.empty());
  const auto [workerId, workerIp] = firstWorker(world.tarnwick({"status"}).out);
  ASSERT_FALSE(workerIp.empty());

  e2e::must("ip", {"-n", host.ns, "addr", "add", std::string(WorkerOnlyAddress) + "/32", "dev", "lo"});
  testsupport::Background viaWorker("/usr/bin/ip", {"netns", "exec", host.ns, TW_LAB_BINARY, "worker", "http", "--listen",
                                                    std::string(WorkerOnlyAddress) + ":8080", "--body-worker", workerId});
  testsupport::Background direct("/usr/bin/ip", {"netns", "exec", host.ns, TW_LAB_BINARY, "worker", "http", "--listen",
                                                 host.address + ":8081", "--body-worker", "direct-path"});
  ASSERT_TRUE(viaWorker.waitForLine("worker http listening on", 10s));
  ASSERT_TRUE(direct.waitForLine("worker http listening on", 10s));
  // Without the capture the device has no way to the worker-only address.
  EXPECT_NE(world.inside({"curl", "-sS", "--max-time", "3", "--noproxy", "*", "http://198.51.100.7:8080/"}).status, 0);

  writeProfile(world, TunProfile);
  const auto rule = world.tarnwick({"routing", "rule", "add", "--cidr", WorkerOnlyAddress, "--via", "worker"});
  ASSERT_EQ(rule.status, 0) << rule.out << rule.err;
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  ASSERT_TRUE(world.waitForLog(EngineStarted, 20s)) << world.log();
  EXPECT_NE(world.inside({"ip", "-4", "rule"}).out.find("lookup 29815"), std::string::npos);
  EXPECT_EQ(transportMark(world), "0x7477");

  EXPECT_EQ(fetch(world, "http://198.51.100.7:8080/"), "hello from " + workerId + "\n") << world.log();
  EXPECT_EQ(fetch(world, "http://" + host.address + ":8081/"), "hello from direct-path\n") << world.log();
  // The tunnel's own packets leave past the capture: the worker answers over WireGuard.
  EXPECT_TRUE(world.pingUntil(workerIp, 10s)) << world.log();

  // The doctor's name is answered under the capture, which asks the DNS-over-HTTPS server; without the
  // server the engine answers SERVFAIL and the check fails.
  const auto healthy = world.tarnwick({"doctor", "--device", world.device()});
  EXPECT_NE(healthy.out.find("ok   capture          tarnwick-tun is up"), std::string::npos) << healthy.out;
  EXPECT_NE(healthy.out.find("ok   capture dns      a name asked of 172.19.0.2:53 is answered through DNS over HTTPS\n"),
            std::string::npos)
      << healthy.out << world.log();
  doh.stop();
  const auto failing = world.tarnwick({"doctor", "--device", world.device()});
  EXPECT_NE(failing.status, 0);
  EXPECT_NE(failing.out.find("FAIL capture dns      the DNS-over-HTTPS server did not answer a name asked of 172.19.0.2:53\n"),
            std::string::npos)
      << failing.out << world.log();

  // `tarnwick network` switches between the system proxy and the capture on the daemon's next tick,
  // which the daemon logs.
  for (const auto& [mode, logged] : {std::pair{"proxy", "routing: split-tunnel engine now on 127.0.0.1:7890"},
                                     std::pair{"tun", "routing: split-tunnel engine now capturing through tarnwick-tun"}}) {
    const auto network = world.tarnwick({"network", mode});
    ASSERT_EQ(network.status, 0) << network.out << network.err;
    EXPECT_TRUE(world.waitForLog(logged, 20s)) << world.log();
    const bool captures = world.inside({"ip", "-4", "rule"}).out.find("lookup 29815") != std::string::npos;
    EXPECT_EQ(captures, std::string(mode) == "tun") << mode;
  }

  const auto disconnect = world.tarnwick({"disconnect", "--device", world.device()});
  ASSERT_EQ(disconnect.status, 0) << disconnect.out << disconnect.err;
  EXPECT_EQ(tables(world), before);
  viaWorker.stop();
  direct.stop();
}

// The rotation's apply keeps the mark: the tunnel comes up on the second endpoint under the capture.
TEST_F(TunJourney, AnEndpointRotationUnderTheCaptureKeepsTheTunnelOutOfIt) {
  e2e::DeviceWorldOptions options;
  options.deadEndpointFirst = true;
  options.staleMs = 4000;
  DeviceWorld world(options);
  world.login("tun-rotate@example.test");
  writeProfile(world, TunProfile);
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  ASSERT_TRUE(world.waitForLog(EngineStarted, 20s)) << world.log();
  const auto [workerId, workerIp] = firstWorker(world.tarnwick({"status"}).out);
  ASSERT_FALSE(workerIp.empty());
  ASSERT_TRUE(world.waitForLog("peer " + workerId + " silent for 4s: rotating endpoint to ", 20s)) << world.log();
  EXPECT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();
  EXPECT_EQ(transportMark(world), "0x7477");
}

TEST_F(TunJourney, AKilledDaemonsCaptureIsRemovedByDisconnectAndByTheNextConnect) {
  DeviceWorld world;
  const std::string before = settle(world);
  writeProfile(world, TunProfile);

  // Killed, then disconnect.
  auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  ASSERT_TRUE(world.waitForLog(EngineStarted, 20s)) << world.log();
  killDaemon(world);
  ASSERT_NE(tables(world).find("lookup 29815"), std::string::npos) << "the killed daemon left no capture behind";
  const auto disconnect = world.tarnwick({"disconnect", "--device", world.device()});
  ASSERT_EQ(disconnect.status, 0) << disconnect.out << disconnect.err;
  EXPECT_EQ(tables(world), before);

  // Killed, then a connect with the system proxy instead.
  connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  ASSERT_TRUE(waitForCount(world, EngineStarted, 2)) << world.log();
  killDaemon(world);
  writeProfile(world, R"({"mode": 2, "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})");
  connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  EXPECT_NE(connect.out.find("removed the traffic capture's routing that a stopped tunnel daemon left behind"),
            std::string::npos)
      << connect.out;
  const auto workerIp = firstWorker(world.tarnwick({"status"}).out).second;
  EXPECT_TRUE(world.pingUntil(workerIp, 10s)) << world.log();
  EXPECT_EQ(world.inside({"ip", "-4", "rule"}).out.find("lookup 29815"), std::string::npos);
  const auto last = world.tarnwick({"disconnect", "--device", world.device()});
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(tables(world), before);
}

TEST_F(TunJourney, ATakenInterfaceNameFailsTheCaptureAndKeepsTheTunnel) {
  DeviceWorld world;
  settle(world);
  e2e::must("ip", {"-n", world.ns(), "link", "add", "tarnwick-tun", "type", "veth", "peer", "name", "tarnwick-tun-p"});
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  const auto workerIp = firstWorker(world.tarnwick({"status"}).out).second;
  ASSERT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();
  const std::string before = tables(world);

  writeProfile(world, TunProfile);
  // The failure is logged on every tick; two of them show that a failed start leaves nothing behind
  // for the next one to trip over.
  const std::string failure = "routing: engine: start: tun tarnwick-tun: TUNSETIFF tarnwick-tun: another interface has this name: ";
  ASSERT_TRUE(waitForCount(world, failure, 2)) << world.log();
  EXPECT_EQ(tables(world), before) << world.log();
  EXPECT_EQ(transportMark(world), "off");
  EXPECT_TRUE(world.pingUntil(workerIp, 10s)) << world.log();
  EXPECT_EQ(world.log().find(EngineStarted), std::string::npos) << world.log();
}

}  // namespace
