// The agent stand-in's LocalService over real HTTP: fixture answers, unimplemented procedures,
// requests outside the protocol, admin state changes behind the admin token and concurrent
// connections.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/zlib_codec.hpp"
#include "running_agent.hpp"

namespace labtest {
namespace {

namespace v1 = tarnwick::agent::v1;
using testsupport::ProcessResult;
using testsupport::runProcess;

// The start of a TLS handshake, with a NUL byte, sent where an HTTP request belongs.
constexpr char BinaryJunk[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";

// Uses curl as an independent HTTP client, so the answer is not checked only by the probe helpers
// of these tests. The body and headers go to files, which leaves the status code from -w as the
// sole standard output.
TEST_F(RunningAgent, CurlGetsTheFixtureStatus) {
  // A protobuf message with no fields set serialises to zero bytes, so an empty file is a valid
  // GetStatus request body.
  const std::string request = dir_.write("empty.bin", "");
  const std::string body = dir_.path() + "/body.bin";
  const std::string headers = dir_.path() + "/headers.txt";
  const ProcessResult curl = runProcess("curl", {"-sS", "--unix-socket", socket_, "-o", body, "-D", headers, "-w",
                                                 "%{http_code}", "--data-binary", "@" + request, "-H",
                                                 "Content-Type: application/proto", "-H", "Connect-Protocol-Version: 1",
                                                 "http://agent/tarnwick.agent.v1.LocalService/GetStatus"});
  ASSERT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, "200");
  // Searches the raw header text including the trailing CRLF, so a value with a suffix such as ";
  // charset=utf-8" would not match.
  EXPECT_NE(base::readFile(headers).find("Content-Type: application/proto\r\n"), std::string::npos) << base::readFile(headers);

  // Parsed from the file curl wrote, so these fields have passed through the fixture's JSON, the
  // agent's serialiser and real HTTP.
  v1::GetStatusResponse status;
  ASSERT_TRUE(status.ParseFromString(base::readFile(body)));
  EXPECT_EQ(status.worker_id(), "wk-fixture");
  EXPECT_EQ(status.workspace_id(), "ws-fixture");
  EXPECT_EQ(status.overlay_ip(), "10.99.0.7");
  EXPECT_EQ(status.agent_version(), "1.2.3");
  EXPECT_EQ(status.state(), "degraded");
  EXPECT_EQ(status.config_version(), 42u);
  EXPECT_EQ(status.peers(), 3);
  EXPECT_EQ(status.last_handshake_age_seconds(), -1);
  EXPECT_TRUE(status.network_up());
  // The fixture's status replaces the default one whole, so the default resources are gone.
  EXPECT_FALSE(status.has_resources());
}

// The fixture sets the status and info parts but not the context or the doctor report. The last
// two must therefore come from the built-in worker, recognisable by "wk-lab" where the fixture's
// parts say "wk-fixture".
TEST_F(RunningAgent, PartsMissingFromTheFixtureKeepTheDefaultWorker) {
  const HttpAnswer info = callProcedure(socket_, "GetInfo");
  ASSERT_EQ(info.status, 200);
  v1::GetInfoResponse infoMessage;
  ASSERT_TRUE(infoMessage.ParseFromString(info.body));
  // Stops the test if the size is wrong, because paths(0) on an empty repeated field is out of
  // range.
  ASSERT_EQ(infoMessage.paths_size(), 1);
  EXPECT_EQ(infoMessage.paths(0).path(), "/srv");
  EXPECT_TRUE(infoMessage.paths(0).persistent());

  const HttpAnswer context = callProcedure(socket_, "GetContext");
  ASSERT_EQ(context.status, 200);
  v1::GetContextResponse contextMessage;
  ASSERT_TRUE(contextMessage.ParseFromString(context.body));
  EXPECT_EQ(contextMessage.worker_id(), "wk-lab");
  EXPECT_TRUE(contextMessage.capabilities().ssh());
  EXPECT_FALSE(contextMessage.capabilities().root());

  const HttpAnswer doctor = callProcedure(socket_, "Doctor");
  ASSERT_EQ(doctor.status, 200);
  v1::DoctorResponse doctorMessage;
  ASSERT_TRUE(doctorMessage.ParseFromString(doctor.body));
  EXPECT_TRUE(doctorMessage.healthy());
  ASSERT_EQ(doctorMessage.checks_size(), 3);
  // The check name is the failure message, so a bad status says which of the three checks it
  // belongs to.
  for (const auto& check : doctorMessage.checks()) EXPECT_EQ(check.status(), v1::CHECK_STATUS_OK) << check.name();
}

// Sends each runtime procedure a request with no fields set. The answer shows which rule fires
// first: listing succeeds, procedures that validate their input answer 400 invalid_argument, and
// those that look up an existing service or cron job answer 404 not_found for the empty name.
TEST_F(RunningAgent, RuntimeProceduresAnswerEmptyRequests) {
  struct Row {
    const char* method;
    int status;
    const char* code;  // empty for a success
  };
  // The procedures for secrets do not follow the split by verb: RemoveSecret is invalid_argument
  // for an empty request, while RemoveService and RemoveCron are not_found.
  const Row rows[] = {
      {"ListServices", 200, ""},        {"ListCron", 200, ""},           {"ListSecrets", 200, ""},
      {"CreateService", 400, "invalid_argument"}, {"AddCron", 400, "invalid_argument"},
      {"SetSecret", 400, "invalid_argument"},     {"BindSecret", 400, "invalid_argument"},
      {"UnbindSecret", 400, "invalid_argument"},  {"RemoveSecret", 400, "invalid_argument"},
      {"RestartService", 404, "not_found"},       {"RemoveService", 404, "not_found"},
      {"RunCron", 404, "not_found"},              {"CronHistory", 404, "not_found"},
      {"SetCronEnabled", 404, "not_found"},       {"RemoveCron", 404, "not_found"},
  };
  for (const auto& row : rows) {
    const HttpAnswer answer = callProcedure(socket_, row.method);
    EXPECT_EQ(answer.status, row.status) << row.method << ": " << answer.body;
    // Success rows carry an empty code, and their bodies are protobuf, so the JSON check applies
    // only to the error rows.
    if (*row.code != '\0') {
      EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false).value("code", ""), row.code) << row.method;
    }
  }
}

// Each case is refused at a different stage: request parsing, routing, method, content type, size,
// or the Connect layer. Only the Connect layer answers with a JSON error code, so connectCode is
// filled for those cases alone.
TEST_F(RunningAgent, RequestsOutsideTheProtocolAreRefused) {
  const std::string getStatus = LocalService + "GetStatus";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string connectCode;  // empty: not a Connect error body
  };
  // The body "\x0f\xff\xff" fails on its first byte: 0x0f is binary 00001 111, field 1 with wire
  // type 7, which protobuf does not define. The binary case passes sizeof - 1 as the length to
  // keep the embedded NUL and drop only the terminator; built from the pointer alone, the string
  // would end after 4 bytes. The last case declares 5242880 bytes but sends only "partial", so the
  // 413 has to come from the declared length.
  const std::vector<Case> cases = {
      {"unknown procedure", postRequest(LocalService + "Reboot", ""), 404, ""},
      {"unknown service", postRequest("/tarnwick.agent.v1.Other/GetStatus", ""), 404, ""},
      {"GET", "GET " + getStatus + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n", 405, ""},
      {"JSON codec", postRequest(getStatus, "{}", "application/json"), 415, ""},
      {"no content type", postRequest(getStatus, "", ""), 415, ""},
      {"protocol version 2", postRequest(getStatus, "", "application/proto", {"Connect-Protocol-Version: 2"}), 400,
       "invalid_argument"},
      {"body not a message", postRequest(getStatus, "\x0f\xff\xff"), 400, "invalid_argument"},
      {"unknown request coding", postRequest(getStatus, "x", "application/proto", {"Content-Encoding: br"}), 501,
       "unimplemented"},
      {"corrupt gzip body", postRequest(getStatus, "not gzip", "application/proto", {"Content-Encoding: gzip"}), 400,
       "invalid_argument"},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, ""},
      {"binary junk", std::string(BinaryJunk, sizeof(BinaryJunk) - 1), 400, ""},
      {"declared body over 4 MiB",
       "POST " + getStatus + " HTTP/1.1\r\nHost: agent\r\nContent-Type: application/proto\r\nContent-Length: " +
           std::to_string(5 * 1024 * 1024) + "\r\n\r\npartial",
       413, ""},
  };
  for (const auto& c : cases) {
    // Each case uses its own round trip, so a request that leaves its connection unusable cannot
    // affect the next case.
    const HttpAnswer answer = roundTrip(socket_, c.raw);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.connectCode.empty()) {
      EXPECT_EQ(answer.header("content-type"), "application/json") << c.name;
      EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false).value("code", ""), c.connectCode) << c.name;
    }
  }
  // Asks for a normal answer after all the refusals, to show that none of them stopped the agent
  // or changed its state.
  EXPECT_EQ(status().worker_id(), "wk-fixture");
}

// A chunked request carries no Content-Length, so the declared-length case above cannot cover it:
// the agent has to count the bytes as they arrive. The 5 MiB file is over the 4 MiB cap.
TEST_F(RunningAgent, ChunkedBodyOverTheCapIsRefusedWith413) {
  const std::string big = dir_.write("big.bin", std::string(5 * 1024 * 1024, 'x'));
  const ProcessResult curl =
      runProcess("curl", {"-sS", "--unix-socket", socket_, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                          "Transfer-Encoding: chunked", "-H", "Content-Type: application/proto", "--data-binary",
                          "@" + big, "http://agent/tarnwick.agent.v1.LocalService/GetStatus"});
  EXPECT_EQ(curl.out, "413");
  EXPECT_EQ(status().worker_id(), "wk-fixture");
}

// Compressing the empty string still gives a non-empty gzip stream with header and trailer. Its
// first byte, 0x1f, is binary 00011 111, field 3 with the undefined wire type 7, so a 200 proves
// that the body was inflated before parsing.
TEST_F(RunningAgent, GzipRequestBodyIsDecoded) {
  // Undecoded, the gzip header would not parse as a message (its first byte is an invalid tag).
  const HttpAnswer answer = roundTrip(
      socket_, postRequest(LocalService + "GetStatus", base::deflateData("", base::ZlibWrapper::Gzip), "application/proto", {"Content-Encoding: gzip"}));
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// The steps build on each other: change the state, check that bad requests leave that change
// alone, then add a fault and check that reset undoes both.
TEST_F(RunningAgent, AdminStateReplacesNamedPartsAndResetRestoresTheFixture) {
  const HttpAnswer changed = postAdmin(
      socket_, "/admin/state", R"({"status": {"workerId": "wk-new", "state": "stopped", "networkUp": false}})",
      adminToken());
  ASSERT_EQ(changed.status, 200) << changed.body;
  const v1::GetStatusResponse now = status();
  EXPECT_EQ(now.worker_id(), "wk-new");
  EXPECT_EQ(now.state(), "stopped");
  EXPECT_FALSE(now.network_up());
  // The fixture has 3 peers and the posted status names none. Zero shows that the part is replaced
  // whole and not merged field by field.
  EXPECT_EQ(now.peers(), 0);
  v1::GetInfoResponse info;
  ASSERT_TRUE(info.ParseFromString(callProcedure(socket_, "GetInfo").body));
  // Info was not named in the request, so it keeps the fixture's worker even though the status now
  // has another.
  EXPECT_EQ(info.worker_id(), "wk-fixture");

  // Wrong admin requests are refused and change nothing.
  struct Bad {
    std::string path;
    std::string json;
    int status;
  };
  // The first row mixes a good field with an unknown one: the whole request must be refused,
  // without applying workerId first. The fault rows each break one rule, such as an unknown mode
  // or code, a delay without "ms", a missing procedure or an HTTP status of 99.
  for (const auto& bad : std::vector<Bad>{
           {"/admin/state", R"({"status": {"workerId": "x", "bogus": 1}})", 400},
           {"/admin/state", R"({"statuz": {}})", 400},
           {"/admin/state", "[1, 2]", 400},
           {"/admin/state", "{not json", 400},
           {"/admin/fault", R"({"procedure": "GetStatus", "mode": "explode"})", 400},
           {"/admin/fault", R"({"procedure": "GetStatus", "mode": "error", "code": "oops"})", 400},
           {"/admin/fault", R"({"procedure": "GetStatus", "mode": "delay"})", 400},
           {"/admin/fault", R"({"mode": "empty"})", 400},
           {"/admin/fault", R"({"procedure": "GetStatus", "mode": "error", "code": "internal", "http_status": 99})",
            400},
           {"/admin/nothing", "{}", 404},
       }) {
    const HttpAnswer answer = postAdmin(socket_, bad.path, bad.json, adminToken());
    EXPECT_EQ(answer.status, bad.status) << bad.path << " " << bad.json;
    EXPECT_FALSE(answer.body.empty()) << bad.json;
  }
  // This request carries no token and still gets 405 rather than 401, so the method is checked
  // before the token.
  EXPECT_EQ(roundTrip(socket_, "GET /admin/state HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n").status, 405);
  // Still the value from the accepted change, neither "x" from the first bad row nor the
  // fixture's, so the refused requests were not applied in part.
  EXPECT_EQ(status().worker_id(), "wk-new");

  // Sets a fault as well as the changed state. The status call after the reset can only parse if
  // the reset removed the fault too.
  postFault(R"({"procedure": "GetStatus", "mode": "text_error"})");
  ASSERT_EQ(postAdmin(socket_, "/admin/reset", "", adminToken()).status, 200);
  const v1::GetStatusResponse restored = status();
  EXPECT_EQ(restored.worker_id(), "wk-fixture");
  EXPECT_EQ(restored.state(), "degraded");
}

TEST_F(RunningAgent, AdminRoutesWantTheTokenThatOnlyTheOwnerCanRead) {
  // The socket is open to its group; the token file to its owner alone.
  struct stat info {};
  ASSERT_EQ(stat(socket_.c_str(), &info), 0);
  // The 0777 mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  ASSERT_EQ(stat((dir_.path() + "/run/agent-data/admin-token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string token = adminToken();
  EXPECT_GE(token.size(), 32u);
  // Plants a marker value before the refused requests. Had one got through, the final status call
  // would show "wk-intruder", fall back to the fixture's "wk-fixture", or get no answer because of
  // the close fault.
  ASSERT_EQ(postAdmin(socket_, "/admin/state", R"({"status": {"workerId": "wk-owner"}})", token).status, 200);

  struct Route {
    std::string path;
    std::string json;
  };
  const std::vector<Route> routes{{"/admin/state", R"({"status": {"workerId": "wk-intruder"}})"},
                                  {"/admin/fault", R"({"procedure": "*", "mode": "close"})"},
                                  {"/admin/reset", ""}};
  // Near misses matter most here: one character too many and the first one missing must both fail,
  // so the agent has to compare the whole token and not a prefix or a part of it.
  for (const std::string& presented : std::vector<std::string>{"", "adm_guessed", token + "x", token.substr(1)}) {
    for (const Route& route : routes) {
      const HttpAnswer answer = postAdmin(socket_, route.path, route.json, presented);
      EXPECT_EQ(answer.status, 401) << route.path << " with \"" << presented << "\"";
    }
  }
  // Presents the right token under the Basic scheme, so the scheme is part of the check and not
  // just the value after it.
  const HttpAnswer basic =
      roundTrip(socket_, postRequest("/admin/reset", "", "application/json", {"Authorization: Basic " + token}));
  EXPECT_EQ(basic.status, 401);
  // No state change, no fault, no reset got through.
  EXPECT_EQ(status().worker_id(), "wk-owner");
}

// The slow request is sent without reading its answer, and a second connection is then served in
// full while the first one waits.
TEST_F(RunningAgent, DelayedAnswerDoesNotHoldUpOtherConnections) {
  // The 2000 ms delay leaves ample room after the 200 ms pause for the quick call to finish first.
  // Shortening it would make the poll check below depend on timing.
  postFault(R"({"procedure": "GetStatus", "mode": "delay", "ms": 2000})");
  const int slow = sendRequest(socket_, postRequest(LocalService + "GetStatus", ""));
  // Let the agent read the slow request and start waiting before the second one arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const HttpAnswer quick = callProcedure(socket_, "GetInfo");
  EXPECT_EQ(quick.status, 200);
  pollfd pending{slow, POLLIN, 0};
  // With a timeout of 0, poll returns at once, and 0 means that nothing can be read yet on the
  // slow connection. A closed connection would also count as readable, so this shows that it is
  // still open and waiting.
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the delayed answer came before the quick one";
  // Collects the delayed answer too: it must arrive in the end, not merely be late.
  const HttpAnswer delayed = receiveAnswer(slow);
  EXPECT_EQ(delayed.status, 200);
}

// All 64 requests are sent before the first answer is read, so the agent holds many open
// connections together and may not depend on clients reading promptly.
TEST_F(RunningAgent, ServesManyConnectionsAtOnce) {
  std::vector<int> open;
  for (int i = 0; i < 64; ++i) open.push_back(sendRequest(socket_, postRequest(LocalService + "GetStatus", "")));
  // Reads in the order of opening, which need not be the order in which the agent answered; early
  // answers wait in their socket buffers.
  for (const int fd : open) {
    const HttpAnswer answer = receiveAnswer(fd);
    EXPECT_EQ(answer.status, 200);
    v1::GetStatusResponse message;
    EXPECT_TRUE(message.ParseFromString(answer.body));
    EXPECT_EQ(message.worker_id(), "wk-fixture");
  }
}

// One curl run posts the same empty body to two URLs. Each URL needs its own -o, or the second
// body would land in the output compared below.
TEST_F(RunningAgent, KeepsConnectionsAliveBetweenCalls) {
  const std::string request = dir_.write("empty.bin", "");
  const std::string url = "http://agent/tarnwick.agent.v1.LocalService/";
  const ProcessResult curl = runProcess("curl", {"-sS", "--unix-socket", socket_, "-o", "/dev/null", "-o",
                                                 "/dev/null", "-w", "%{http_code} %{num_connects}\n", "--data-binary",
                                                 "@" + request, "-H", "Content-Type: application/proto",
                                                 url + "GetStatus", url + "GetInfo"});
  // curl prints this line once per transfer: status, then the number of new connections made. The
  // 1 followed by 0 means that the second call reused the first connection.
  EXPECT_EQ(curl.out, "200 1\n200 0\n");
}

}  // namespace
}  // namespace labtest
