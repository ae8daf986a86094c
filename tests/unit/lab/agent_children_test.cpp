// The agent stand-in as a process with children: the runtime procedures over the socket, its
// --workspace and --data folders, and a signal that stops every child before the agent exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "http_probe.hpp"
#include "platform/base/files.hpp"
#include "support/lab_agent.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace labtest {
namespace {

namespace v1 = tarnwick::agent::v1;
using namespace std::chrono_literals;

// Sends a typed request and parses the typed answer. It uses EXPECT because gtest's ASSERT macros
// need a function returning void; after a failure the caller therefore still gets a message,
// possibly with default fields.
template <class Response>
Response call(const std::string& socket, const std::string& method, const google::protobuf::Message& request) {
  const HttpAnswer answer = callProcedure(socket, method, request.SerializeAsString());
  EXPECT_EQ(answer.status, 200) << method << ": " << answer.body;
  Response response;
  EXPECT_TRUE(response.ParseFromString(answer.body)) << method;
  return response;
}

TEST(AgentChildren, RunInTheWorkspaceAndEndWithTheAgent) {
  testsupport::TempDir dir;
  const std::string socket = dir.path() + "/agent.sock";
  const std::string workspace = dir.path() + "/home/dev/workspace";
  const std::string data = dir.path() + "/var/agent";
  auto lab = testsupport::startLab({"agent", "--socket", socket, "--workspace", workspace, "--data", data},
                                   dir.path() + "/stderr");
  // Waits for the agent's own line before the first call, since connecting earlier could find no
  // socket. On failure the captured stderr explains why.
  ASSERT_EQ(lab->nextLine(10s), "agent listening on " + socket) << base::readFile(dir.path() + "/stderr");

  v1::CreateServiceRequest create;
  create.set_name("web");
  // pwd puts the working directory into the log. exec then replaces the shell with sleep, so the
  // reported pid is the long-running process itself and not a shell with a child.
  create.set_command("pwd; exec sleep 600");
  const auto created = call<v1::CreateServiceResponse>(socket, "CreateService", create).service();
  EXPECT_TRUE(created.running());
  EXPECT_EQ(created.cwd(), workspace);
  EXPECT_EQ(created.log_path(), data + "/logs/services/web.log");
  ASSERT_TRUE(testsupport::processAlive(created.pid()));

  // Unknown names are answered with not_found and the agent's message.
  v1::RestartServiceRequest restart;
  restart.set_name("nope");
  const HttpAnswer missing = callProcedure(socket, "RestartService", restart.SerializeAsString());
  EXPECT_EQ(missing.status, 404);
  // Compares the body as text, so the key order and the escaped quotes around the name are part of
  // the expectation.
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"no such service \"nope\""})");

  // The child writes its log in its own time, so the loop polls until something appears. After 10
  // seconds it gives up, and the comparison below fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (base::readFile(created.log_path()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(base::readFile(created.log_path()), workspace + "\n");

  EXPECT_EQ(lab->stop(SIGTERM), 0);
  // The child would sleep for 600 seconds by itself, so its absence right after the exit shows
  // that the agent ended it.
  EXPECT_FALSE(testsupport::processAlive(created.pid()));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Unlike the signal test, the agent keeps running here, so the reset alone must end the child and
// drop the service from the list.
TEST(AgentChildren, ResetStopsTheChildrenAndForgetsThem) {
  testsupport::LabAgent agent;
  v1::CreateServiceRequest create;
  create.set_name("web");
  create.set_command("exec sleep 600");
  const auto created = call<v1::CreateServiceResponse>(agent.socket(), "CreateService", create).service();
  ASSERT_TRUE(testsupport::processAlive(created.pid()));
  agent.reset();
  // Checked without waiting, so the child has to be gone by the time reset returns.
  EXPECT_FALSE(testsupport::processAlive(created.pid()));
  EXPECT_EQ(call<v1::ListServicesResponse>(agent.socket(), "ListServices", v1::ListServicesRequest()).services_size(),
            0);
}

}  // namespace
}  // namespace labtest
