// The built tarnwick program against the lab agent: exact output, error lines and exit statuses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/lab_agent.hpp"
#include "support/process.hpp"

namespace {

using testsupport::LabAgent;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// Runs the built program with its agent socket pointed at the given path. The fixture passes the
// lab agent's socket; the tests without an agent pass paths where nobody answers.
ProcessResult tarnwick(const std::vector<std::string>& args, const std::string& socket) {
  ProcessOptions options;
  options.env = {{"TARNWICK_AGENT_SOCKET", socket}};
  return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
}

// The agent's answers, one object for each of the four commands. 64-bit numbers are strings, as in
// protobuf's JSON form. Several fields are left out on purpose of the expected texts: the third
// path has no restoredOnRebuild and most capabilities are missing, and both must print as "no".
// Changing a value here changes what TextForms expects.
const char* statusFixture = R"({
  "status": {"workerId": "wk-1", "workspaceId": "ws-1", "overlayIp": "10.77.0.2", "agentVersion": "1.4.0",
             "state": "ready", "configVersion": "7", "peers": 3, "lastHandshakeAgeSeconds": "0", "networkUp": true,
             "resources": {"cpuCores": 0.5, "memLimitMb": "2048", "memUsedMb": "100"}},
  "info": {"workerId": "wk-1", "workspaceId": "ws-1", "agentVersion": "1.4.0", "contractVersion": "0.1",
           "overlayIp": "10.77.0.2",
           "paths": [{"path": "/home/dev", "purpose": "your files", "persistent": true, "restoredOnRebuild": true},
                     {"path": "/tmp", "purpose": "scratch", "persistent": false, "restoredOnRebuild": false},
                     {"path": "/var/lib/docker-images", "purpose": "images", "persistent": true}]},
  "context": {"contractVersion": "0.1", "workspaceId": "ws-1", "workerId": "wk-1", "overlayIp": "10.77.0.2",
              "capabilities": {"ssh": true, "privateNetwork": true, "secrets": true, "sudo": true}},
  "doctor": {"healthy": true, "checks": [
      {"name": "agent", "status": "CHECK_STATUS_OK", "detail": "running", "hint": "ignored when ok"},
      {"name": "disk", "status": "CHECK_STATUS_WARN", "detail": "85% used", "hint": "remove old images"}]}
})";

class WorkerCommands : public ::testing::Test {
 protected:
  // One agent serves the whole suite. gtest calls this as a static function before the first test,
  // which is why lab has to be static as well.
  static void SetUpTestSuite() { lab = new LabAgent(statusFixture); }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  // Undoes setState and fault after each test, so that tests can run in any order and those that
  // set nothing find the fixture's answers.
  void TearDown() override { lab->reset(); }
  ProcessResult run(const std::vector<std::string>& args) { return tarnwick(args, lab->socket()); }

  static LabAgent* lab;
};
LabAgent* WorkerCommands::lab = nullptr;

TEST_F(WorkerCommands, TextForms) {
  struct Row {
    std::vector<std::string> args;
    const char* out;
  };
  // The details worth keeping: cpu is shown with two decimals, so 0.5 becomes "0.50"; a path
  // longer than its column pushes the rest of the line along instead of being cut, as
  // /var/lib/docker-images shows; and a hint is printed for the disk warning but not for the agent
  // check, which is ok.
  const Row rows[] = {
      {{"status"},
       "worker     wk-1\n"
       "workspace  ws-1\n"
       "state      ready\n"
       "address    10.77.0.2\n"
       "config     version 7\n"
       "network    up, 3 peer(s), last handshake 0s ago\n"
       "resources  0.50 cpu, mem 100/2048 MB\n"
       "agent      1.4.0\n"},
      {{"info"},
       "worker     wk-1\n"
       "workspace  ws-1\n"
       "address    10.77.0.2\n"
       "agent      1.4.0\n"
       "contract   0.1\n"
       "\n"
       "persistence:\n"
       "  /home/dev    your files                             restart:yes  rebuild:yes\n"
       "  /tmp         scratch                                restart:no   rebuild:no\n"
       "  /var/lib/docker-images images                                 restart:yes  rebuild:no\n"},
      {{"context"},
       "workspace ws-1 / worker wk-1 (contract 0.1)\n"
       "\n"
       "capabilities:\n"
       "  ssh                yes\n"
       "  private_network    yes\n"
       "  managed_services   no\n"
       "  managed_cron       no\n"
       "  private_web        no\n"
       "  secrets            yes\n"
       "  snapshots          no\n"
       "  root               no\n"
       "  sudo               yes\n"
       "  docker             no\n"
       "  public_ports       no\n"
       "\n"
       "run with --json for the full machine-readable form\n"},
      {{"doctor"},
       "ok   agent            running\n"
       "warn disk             85% used\n"
       "                      \u2192 remove old images\n"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, 0) << row.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, row.out) << row.args[0];
    EXPECT_EQ(r.err, "") << row.args[0];
  }
}

// Tells an absent resources object from an empty one. Absent drops the line altogether, while
// present but empty prints "unknown".
TEST_F(WorkerCommands, StatusWithoutResourcesAndZeroResources) {
  // A handshake age of -1 stands for no handshake so far, so the line says "none connected yet"
  // instead of giving an age. The missing configVersion prints as 0 and the missing texts as
  // nothing after their labels.
  lab->setState(R"({"status": {"workerId": "wk-2", "networkUp": true, "peers": 2, "lastHandshakeAgeSeconds": "-1"}})");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "worker     wk-2\nworkspace  \nstate      \naddress    \nconfig     version 0\n"
            "network    up, 2 peer(s), none connected yet\nagent      \n");

  // networkUp is missing here and so counts as false, which replaces the whole peer summary with
  // "interface down".
  lab->setState(R"({"status": {"resources": {}}})");
  r = run({"status"});
  EXPECT_NE(r.out.find("\nresources  unknown\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nnetwork    interface down\n"), std::string::npos) << r.out;
}

TEST_F(WorkerCommands, JsonEnvelopeHasEveryField) {
  // With nothing set, each field still has to appear with its default, so scripts need not test
  // for missing keys. The 64-bit fields print as the string "0", peers as a plain 0, and the unset
  // resources object as null.
  lab->setState(R"({"status": {}})");
  auto r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"schema\": \"tarnwick.cli.status/v1\",\n"
            "  \"contract_version\": \"0.1\",\n"
            "  \"data\": {\n"
            "    \"workerId\": \"\",\n"
            "    \"workspaceId\": \"\",\n"
            "    \"overlayIp\": \"\",\n"
            "    \"agentVersion\": \"\",\n"
            "    \"state\": \"\",\n"
            "    \"configVersion\": \"0\",\n"
            "    \"peers\": 0,\n"
            "    \"lastHandshakeAgeSeconds\": \"0\",\n"
            "    \"networkUp\": false,\n"
            "    \"resources\": null\n"
            "  }\n"
            "}\n");

  // Here the flag comes before the command, which has to work as well as after it.
  r = run({"--json", "context"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this tests a prefix without
  // searching the rest of the text.
  EXPECT_EQ(r.out.rfind("{\n  \"schema\": \"tarnwick.cli.context/v1\",\n", 0), 0u) << r.out;
  // The fixture sets neither publicPorts nor limits: a missing flag is printed as false, a missing
  // object as null.
  EXPECT_NE(r.out.find("\n      \"publicPorts\": false,\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    \"limits\": null,\n"), std::string::npos) << r.out;
}

TEST_F(WorkerCommands, UnhealthyDoctorPrintsEverythingThenFails) {
  // The second check has no status. It prints as "?" in the text form and as
  // CHECK_STATUS_UNSPECIFIED in JSON, and its hint is shown as for a failed check.
  lab->setState(R"({"doctor": {"healthy": false, "checks": [
      {"name": "wireguard", "status": "CHECK_STATUS_FAIL", "detail": "interface missing", "hint": "restart the agent"},
      {"name": "mystery", "detail": "status unknown", "hint": "look closer"}]}})");
  // The report goes to standard output in full before the failure is reported on standard error,
  // so the user sees which check caused status 5.
  auto r = run({"doctor"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out,
            "FAIL wireguard        interface missing\n"
            "                      \u2192 restart the agent\n"
            "?    mystery          status unknown\n"
            "                      \u2192 look closer\n");
  EXPECT_EQ(r.err, "tarnwick: one or more checks failed\n");

  // The JSON form fails in the same way: a complete document on standard output, with the error
  // line kept apart so that the document stays parseable.
  r = run({"doctor", "--json"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out.rfind("{\n  \"schema\": \"tarnwick.cli.doctor/v1\",\n", 0), 0u);
  EXPECT_TRUE(r.out.ends_with("\n    \"healthy\": false\n  }\n}\n")) << r.out;
  EXPECT_NE(r.out.find("\"status\": \"CHECK_STATUS_UNSPECIFIED\""), std::string::npos);
  EXPECT_EQ(r.err, "tarnwick: one or more checks failed\n");
}

TEST_F(WorkerCommands, RpcErrorsMapToExitStatuses) {
  struct Row {
    const char* fault;
    int status;
    // Null when the wording is not fixed by the test; then only the shape of the error line is
    // checked.
    const char* err;
  };
  // Four error codes have a status of their own: 2, 3, 4 and 6. not_found ends in 5, as do replies
  // that are no RPC error at all: a plain HTTP error, an unreadable body and a closed connection.
  const Row rows[] = {
      {R"({"procedure": "*", "mode": "error", "code": "invalid_argument", "message": "bad request"})", 2,
       "tarnwick: bad request\n"},
      {R"({"procedure": "*", "mode": "error", "code": "permission_denied", "message": "not for you"})", 3,
       "tarnwick: not for you\n"},
      {R"({"procedure": "*", "mode": "error", "code": "resource_exhausted", "message": "over quota"})", 4,
       "tarnwick: over quota\n"},
      {R"({"procedure": "*", "mode": "error", "code": "failed_precondition", "message": "too old"})", 6,
       "tarnwick: too old\n"},
      {R"({"procedure": "*", "mode": "error", "code": "not_found", "message": "no such worker"})", 5,
       "tarnwick: no such worker\n"},
      {R"({"procedure": "*", "mode": "text_error"})", 5, "tarnwick: 503 Service Unavailable\n"},
      {R"({"procedure": "*", "mode": "garbage"})", 5, nullptr},
      {R"({"procedure": "*", "mode": "close"})", 5, nullptr},
  };
  for (const auto& row : rows) {
    // The procedure "*" covers whatever each command calls, so one fault holds for all four
    // commands until the next row replaces it.
    lab->fault(row.fault);
    for (const char* command : {"status", "info", "context", "doctor"}) {
      auto r = run({command});
      EXPECT_EQ(r.status, row.status) << row.fault << " " << command;
      EXPECT_EQ(r.out, "") << row.fault << " " << command;
      if (row.err) {
        EXPECT_EQ(r.err, row.err) << row.fault << " " << command;
      } else {
        EXPECT_EQ(r.err.rfind("tarnwick: ", 0), 0u) << r.err;
        // The first newline must also be the last character, so the message is exactly one line
        // whatever the reply contained.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      }
    }
  }
}

TEST_F(WorkerCommands, EmptyAndGzipBodies) {
  // An empty body is a valid message with every field at its default, not an error, so the command
  // succeeds and prints the bare labels.
  lab->fault(R"({"procedure": "GetStatus", "mode": "empty"})");
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "worker     \nworkspace  \nstate      \naddress    \nconfig     version 0\nnetwork    interface down\nagent      \n");

  // The compressed reply has to be unpacked before it is read; the fixture's worker name in the
  // first line shows that it was.
  lab->fault(R"({"procedure": "GetInfo", "mode": "gzip"})");
  r = run({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("worker     wk-1\n", 0), 0u) << r.out;
}

// A suite of its own, since gtest does not allow TEST and TEST_F under one suite name. No lab
// agent is involved here.
TEST(WorkerCommandsNoAgent, UnreachableAgentFailsAtOnce) {
  testsupport::TempDir dir;
  // Nothing is ever created at this path, so even the socket file is missing. Only info and
  // context are tried here; status and doctor join below, where the file exists.
  const std::string missing = dir.path() + "/agent.sock";
  const char* line = "tarnwick: cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)\n";
  for (const char* command : {"info", "context"}) {
    auto r = tarnwick({command}, missing);
    EXPECT_EQ(r.status, 5) << command;
    EXPECT_EQ(r.err, line) << command;
    EXPECT_EQ(r.out, "");
  }

  // A socket file with nobody listening makes this machine a worker: no device fallback.
  const std::string dead = dir.path() + "/dead.sock";
  // Bound but never put into listening. Closing the descriptor leaves the file in the folder, so a
  // later connection finds a socket there and is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Status and doctor must fail with the same line as info, which shows that the existence of the
  // file decides and not whether anyone answers.
  for (const char* command : {"status", "doctor", "info"}) {
    auto r = tarnwick({command}, dead);
    EXPECT_EQ(r.status, 5) << command;
    EXPECT_EQ(r.err, line) << command;
  }
}

}  // namespace
