// Test fixture: the agent stand-in running on a socket in a temporary folder, started from a fixture
// file whose status and info parts differ from the built-in worker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http_probe.hpp"
#include "platform/base/files.hpp"
#include "support/lab_agent.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace labtest {

inline constexpr const char* Fixture = R"({
  "status": {"workerId": "wk-fixture", "workspaceId": "ws-fixture", "overlayIp": "10.99.0.7",
             "agentVersion": "1.2.3", "state": "degraded", "configVersion": "42", "peers": 3,
             "lastHandshakeAgeSeconds": "-1", "networkUp": true},
  "info": {"workerId": "wk-fixture", "paths": [{"path": "/srv", "purpose": "data", "persistent": true}]}
})";

class RunningAgent : public testing::Test {
 protected:
  void SetUp() override {
    // The socket's folder does not exist yet: the agent creates it.
    socket_ = dir_.path() + "/run/agent.sock";
    const std::string fixture = dir_.write("fixture.json", Fixture);
    lab_ = testsupport::startLab({"agent", "--socket", socket_, "--fixture", fixture}, dir_.path() + "/stderr");
    ASSERT_EQ(lab_->nextLine(std::chrono::seconds(10)), "agent listening on " + socket_)
        << base::readFile(dir_.path() + "/stderr");
  }

  // The GetStatus answer, which must be a 200 with a valid message.
  tarnwick::agent::v1::GetStatusResponse status() const {
    const HttpAnswer answer = callProcedure(socket_, "GetStatus");
    EXPECT_EQ(answer.status, 200) << answer.body;
    tarnwick::agent::v1::GetStatusResponse response;
    EXPECT_TRUE(response.ParseFromString(answer.body));
    return response;
  }

  // The token that the admin routes want, which the agent keeps in its data folder beside the socket.
  std::string adminToken() const { return base::readFile(dir_.path() + "/run/agent-data/admin-token"); }

  void postFault(const std::string& json) const {
    const HttpAnswer answer = postAdmin(socket_, "/admin/fault", json, adminToken());
    ASSERT_EQ(answer.status, 200) << json << ": " << answer.body;
  }

  testsupport::TempDir dir_;
  std::string socket_;
  std::unique_ptr<testsupport::Background> lab_;
};

}  // namespace labtest
