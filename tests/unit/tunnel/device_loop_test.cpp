// The daemon loop's steps with a clock the test moves: configuration polls, anchors, and the
// dead-path rotation timeline with its log lines.
#include <gtest/gtest.h>

#include "tarnwick/tunnel/device_loop.hpp"

namespace {

namespace pb = tarnwick::v1;
using namespace std::chrono_literals;

// Records every configuration and every mark it is given; fails while `failing` is set.
class RecordingApplier final : public tunnel::Applier {
 public:
  void Apply(const tunnel::WGConfig& cfg) override {
    if (failing) throw std::runtime_error("link is gone");
    applied.push_back(cfg);
  }
  void ApplyMark(const tunnel::WGConfig& cfg) override {
    if (failing) throw std::runtime_error("link is gone");
    marks.push_back(cfg.Interface.FwMark);
  }
  std::vector<std::uint32_t> marks;
  std::string endpointOf(const std::string& ref) const {
    for (const auto& p : applied.back().Peers) {
      if (p.NodeRef == ref) return p.Endpoint;
    }
    return "?";
  }
  std::vector<tunnel::WGConfig> applied;
  bool failing = false;
};

pb::NetworkPeer member(const std::string& ref, char fill, const std::string& ip, std::vector<std::string> endpoints) {
  pb::NetworkPeer p;
  p.set_node_ref(ref);
  p.set_wg_public_key(std::string(32, fill));
  p.set_overlay_ip(ip);
  int priority = 0;
  for (const auto& hostPort : endpoints) {
    auto* e = p.add_endpoints();
    e->set_host(hostPort.substr(0, hostPort.find(':')));
    e->set_port(static_cast<std::uint32_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1))));
    e->set_transport(pb::TRANSPORT_WG_UDP);
    e->set_priority(priority++);
  }
  return p;
}

pb::NetworkConfig config(std::uint64_t version, std::vector<std::string> workerEndpoints) {
  pb::NetworkConfig c;
  c.set_workspace_id("ws");
  c.set_version(version);
  c.set_subnet("10.64.1.0/24");
  *c.add_peers() = member("dv-me", 'm', "10.64.1.5", {});
  *c.add_peers() = member("wk-1", 'w', "10.64.1.1", std::move(workerEndpoints));
  return c;
}

struct Fixture {
  account::Identity id;
  RecordingApplier applier;
  std::vector<std::string> log;
  std::vector<std::uint64_t> knownVersions;
  std::function<pb::GetNetworkConfigResponse(std::uint64_t)> answer;
  tunnel::DeviceLoop loop;

  Fixture()
      : loop([this](std::uint64_t known) {
               knownVersions.push_back(known);
               return answer(known);
             },
             id, applier, nullptr, [this](std::string_view line) { log.emplace_back(line); },
             tunnel::LoopTiming{30s, 150s}) {
    id.WorkerID = "dv-me";
    id.WGPrivate.fill(7);
  }

  std::string workerKey() const { return applier.applied.back().Peers.front().PublicKey; }
};

pb::GetNetworkConfigResponse respond(const pb::NetworkConfig& c) {
  pb::GetNetworkConfigResponse r;
  *r.mutable_config() = c;
  return r;
}

TEST(DeviceLoop, PollAppliesNewVersionsAndLogsFailures) {
  Fixture f;
  f.answer = [](std::uint64_t) -> pb::GetNetworkConfigResponse { throw std::runtime_error("connection refused"); };
  f.loop.pollConfig();
  f.answer = [](std::uint64_t) { return respond(config(3, {"10.9.0.1:51820"})); };
  f.loop.pollConfig();
  f.answer = [](std::uint64_t) {
    pb::GetNetworkConfigResponse r;
    r.set_unchanged(true);
    return r;
  };
  f.loop.pollConfig();
  f.answer = [](std::uint64_t) {
    pb::NetworkConfig broken = config(4, {});
    broken.set_subnet("10.64.1.0/25");
    return respond(broken);
  };
  f.loop.pollConfig();
  f.answer = [](std::uint64_t) { return respond(config(5, {})); };
  f.applier.failing = true;
  f.loop.pollConfig();

  EXPECT_EQ(f.knownVersions, (std::vector<std::uint64_t>{0, 0, 3, 3, 3}));
  EXPECT_EQ(f.loop.version(), 3u);
  EXPECT_EQ(f.applier.applied.size(), 1u);
  EXPECT_EQ(f.log, (std::vector<std::string>{
                       "fetch config: connection refused (keeping current tunnel)",
                       "converged: version=3 peers=1",
                       "compile config v4: networkpolicy: subnet 10.64.1.0/25 must be an IPv4 /24",
                       "apply config v5: link is gone",
                   }));
}

TEST(DeviceLoop, RotatesASilentPeerThroughItsCandidates) {
  Fixture f;
  f.answer = [](std::uint64_t) { return respond(config(1, {"10.9.0.1:51820", "10.9.0.2:51820"})); };
  const auto start = tunnel::TimePoint(std::chrono::seconds(1'800'000'000));
  f.loop.pollConfig();
  f.loop.anchor()["wk-1"] = start;
  f.log.clear();
  const std::map<std::string, tunnel::TimePoint> none;

  f.loop.rotateDeadPathsAt(none, start + 149s);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.applier.applied.size(), 1u);

  f.loop.rotateDeadPathsAt(none, start + 150s);
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.2:51820");
  // Rotated once per cycle at most: the anchor moved to the rotation.
  f.loop.rotateDeadPathsAt(none, start + 180s);
  f.loop.rotateDeadPathsAt(none, start + 300s);
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.1:51820");
  // A handshake older than the anchor is no sign of life.
  f.loop.rotateDeadPathsAt({{f.workerKey(), start + 10s}}, start + 330s);
  f.loop.rotateDeadPathsAt({{f.workerKey(), start + 340s}}, start + 360s);

  EXPECT_EQ(f.log, (std::vector<std::string>{
                       "peer wk-1 silent for 150s: rotating endpoint to 10.9.0.2:51820",
                       "peer wk-1: all 2 endpoint candidates silent (2 rotations, ~5m0s): likely the worker is down, "
                       "this machine is offline, or the path is blocked wholesale; still retrying the pool",
                       "peer wk-1 recovered on 10.9.0.1:51820 after 2 rotation(s)",
                   }));
  EXPECT_EQ(f.loop.silent()["wk-1"], 0u);
  EXPECT_EQ(f.loop.rotation().at("wk-1"), 2u);
}

TEST(DeviceLoop, ThreeCandidatesAndNewVersionsKeepRotationState) {
  Fixture f;
  f.answer = [](std::uint64_t) { return respond(config(1, {"10.9.0.1:1", "10.9.0.2:2", "10.9.0.3:3"})); };
  f.loop.pollConfig();
  const auto start = f.loop.anchor().at("wk-1");
  f.log.clear();
  for (int i = 1; i <= 3; ++i) f.loop.rotateDeadPathsAt({}, start + 150s * i);
  ASSERT_EQ(f.log.size(), 3u);
  EXPECT_EQ(f.log[2],
            "peer wk-1: all 3 endpoint candidates silent (3 rotations, ~8m0s): likely the worker is down, this machine "
            "is offline, or the path is blocked wholesale; still retrying the pool");
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.1:1");

  // A new version with two candidates: the count of 3 now selects candidate 3 mod 2.
  f.answer = [](std::uint64_t) {
    pb::NetworkConfig c = config(2, {"10.9.0.1:1", "10.9.0.2:2"});
    *c.add_peers() = member("wk-2", 'v', "10.64.1.2", {"10.9.1.1:1", "10.9.1.2:2"});
    return respond(c);
  };
  const auto before = f.loop.anchor().at("wk-1");
  const auto applyTime = tunnel::Clock::now();
  f.loop.pollConfig();
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.2:2");
  EXPECT_EQ(f.applier.endpointOf("wk-2"), "10.9.1.1:1");
  EXPECT_EQ(f.loop.anchor().at("wk-1"), before);
  EXPECT_GE(f.loop.anchor().at("wk-2"), applyTime);
}

TEST(DeviceLoop, AnAdoptedConfigurationIsNotAppliedAgain) {
  Fixture f;
  const pb::NetworkConfig c = config(9, {"10.9.0.1:1", "10.9.0.2:2"});
  std::string privateKey(32, '\7');
  f.loop.adopt(c, tunnel::CompileWireGuard(&c, "dv-me", privateKey), tunnel::Clock::now());
  f.answer = [](std::uint64_t known) {
    pb::GetNetworkConfigResponse r;
    r.set_unchanged(known == 9);
    return r;
  };
  f.loop.pollConfig();
  EXPECT_EQ(f.knownVersions, std::vector<std::uint64_t>{9});
  EXPECT_TRUE(f.applier.applied.empty());
  EXPECT_TRUE(f.log.empty());
  // Rotation works from the adopted configuration.
  f.loop.rotateDeadPathsAt({}, tunnel::Clock::now() + 151s);
  ASSERT_EQ(f.applier.applied.size(), 1u);
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.2:2");
}

TEST(DeviceLoop, TheTransportMarkIsKeptByNewVersionsAndRotations) {
  Fixture f;
  f.answer = [](std::uint64_t) { return respond(config(1, {"10.9.0.1:1", "10.9.0.2:2"})); };
  f.loop.pollConfig();
  ASSERT_EQ(f.applier.applied.size(), 1u);
  EXPECT_EQ(f.applier.applied.back().Interface.FwMark, 0u);

  // The mark alone: the peers are not configured again, which would restart their sessions.
  f.loop.markTransport(0x7477);
  EXPECT_EQ(f.applier.applied.size(), 1u);
  EXPECT_EQ(f.applier.marks, std::vector<std::uint32_t>{0x7477});
  // The same mark again is no reason to configure the device.
  f.loop.markTransport(0x7477);
  EXPECT_EQ(f.applier.marks.size(), 1u);

  f.answer = [](std::uint64_t) { return respond(config(2, {"10.9.0.1:1", "10.9.0.2:2"})); };
  f.loop.pollConfig();
  EXPECT_EQ(f.applier.applied.back().Interface.FwMark, 0x7477u) << "a new version dropped the mark";
  f.loop.rotateDeadPathsAt({}, tunnel::Clock::now() + 151s);
  EXPECT_EQ(f.applier.endpointOf("wk-1"), "10.9.0.2:2");
  EXPECT_EQ(f.applier.applied.back().Interface.FwMark, 0x7477u) << "a rotation dropped the mark";

  // A mark the device refuses is reported and not taken as set: the next try applies it again.
  f.applier.failing = true;
  EXPECT_THROW(f.loop.markTransport(0), std::runtime_error);
  f.applier.failing = false;
  f.loop.markTransport(0);
  EXPECT_EQ(f.applier.marks, (std::vector<std::uint32_t>{0x7477, 0}));
  f.loop.rotateDeadPathsAt({}, tunnel::Clock::now() + 302s);
  EXPECT_EQ(f.applier.applied.back().Interface.FwMark, 0u);
}

TEST(DeviceLoop, DurationText) {
  EXPECT_EQ(tunnel::minutesText(300s), "5m0s");
  EXPECT_EQ(tunnel::minutesText(75min), "1h15m0s");
  EXPECT_EQ(tunnel::minutesText(0s), "0s");
}

}  // namespace
