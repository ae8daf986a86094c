// TUN capture end to end, in namespaces the test creates: curl without any proxy setting in the device
// namespace is routed by the document, direct, through the SOCKS server standing for the worker, or
// refused; the routing tables and rules are exactly as before once the engine has closed.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proxy_world.hpp"
#include "support/process.hpp"

namespace e2e {
namespace {

const char* const Document = R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "twcap0", "address": ["172.19.0.1/30"],
                "auto_route": true, "strict_route": true, "route_exclude_address": ["10.77.0.0/16"]}],
  "outbounds": [{"type": "direct", "tag": "direct"},
                {"type": "socks", "tag": "worker-egress", "server": "10.200.0.2", "server_port": 1080}],
  "route": {
    "rules": [
      {"network": ["tcp"], "port": [8082], "outbound": "worker-egress"},
      {"network": ["tcp"], "port": [8083], "action": "reject"}
    ],
    "final": "direct"
  }
})";

class TunCaptureTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"curl", "microsocks"}) {
      if (programPath(tool).empty()) GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";
    }
    servers = std::make_unique<OriginServers>(pair->b(), std::vector<uint16_t>{8080, 8082, 8083});
    socks = std::make_unique<testsupport::Background>(
        programPath("ip"), std::vector<std::string>{"netns", "exec", pair->b(), "microsocks", "-i", "10.200.0.2", "-p", "1080"});
    pair->mustExec(pair->a(), {"ip", "route", "add", "default", "via", NetnsPair::OuterB});
  }

  void TearDown() override {
    engine.reset();
    if (socks) socks->stop();
    servers.reset();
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

  std::unique_ptr<OriginServers> servers;
  std::unique_ptr<testsupport::Background> socks;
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
  if (HasFailure()) {
    for (const auto& line : engine->logLines()) std::cerr << line << "\n";
  }
  engine.reset();
  EXPECT_EQ(routing(), before);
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
